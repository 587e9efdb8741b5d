// What the portal tests collect of a share and how they judge it: the units of each layer
// through the capture bridge over the portal's native layer, decoded by libavcodec and
// compared with the tests' moving pattern (each picture carries its frame number).
#pragma once

#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/libav_decoder.h"
#include "media/share/capture_bridge.h"
#include "media/share/native_capture_portal.h"
#include "platform/capture/pipewire_screen.h"
#include "platform/portal/moving_pattern.h"

namespace orvy::media::testing {

using namespace std::chrono_literals;

// What a share hands out, per layer, and how it ended.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> units[3];
  std::optional<Error> ended;

  size_t fresh[3] = {};  // units of a new picture, not a repeat of the last one

  void Add(int layer, MediaSample sample) {
    if (layer < 0 || layer > 2) return;
    {
      std::lock_guard lock(mu);
      units[layer].push_back(std::move(sample.data));
      if (sample.metadata != RepeatMarker()) ++fresh[layer];
    }
    cv.notify_all();
  }
  void End(Error e) {
    {
      std::lock_guard lock(mu);
      ended = std::move(e);
    }
    cv.notify_all();
  }
  // Waits until each of the first `layers` layers has `n` units (a deadline only against a
  // hang).
  bool AwaitUnits(size_t n, int layers = 3) {
    std::unique_lock lock(mu);
    return cv.wait_for(
        lock, 60s, [&] { return std::all_of(units, units + layers, [&](const auto& u) { return u.size() >= n; }); });
  }
  // The same for units of new pictures: a desktop on a loaded machine draws slowly, and
  // the repeats of a still picture fill the count meanwhile.
  bool AwaitFresh(size_t n, int layers = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 90s, [&] { return std::all_of(fresh, fresh + layers, [&](size_t f) { return f >= n; }); });
  }
  bool AwaitEnd() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return ended.has_value(); });
  }
};

struct PortalShare {
  std::shared_ptr<NativeCapturePortal> native = std::make_shared<NativeCapturePortal>(platform::OpenPortalScreen());
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
  Collected got;

  PortalShare() {
    native->Connect(BridgeSink(bridge));
    bridge->setShareErrorCallback([this](Error e) { got.End(std::move(e)); });
  }
  ~PortalShare() { bridge->Close(); }

  Result<std::shared_ptr<ScreenShare>> Start(const std::string& id, const CancelPtr& cancel = nullptr) {
    return bridge->startScreenShare(
        id, 0, 30, 4'000'000, nullptr, [this](int layer, MediaSample s) { got.Add(layer, std::move(s)); },
        cancel);
  }
};

// The luma of frame `frame` of the pattern drawn at width × height, as the share converts it.
inline std::vector<uint8_t> PatternLuma(uint32_t frame, int width, int height, bool rgb) {
  std::vector<uint8_t> px(size_t(width) * height * 4);
  orvy::testing::DrawPattern(px.data(), width, height, width * 4, frame, rgb);
  if (rgb) libyuv::ABGRToARGB(px.data(), width * 4, px.data(), width * 4, width, height);
  std::vector<uint8_t> y(size_t(width) * height), u(size_t(width / 2) * (height / 2)), v(u.size());
  libyuv::ARGBToI420(px.data(), width * 4, y.data(), width, u.data(), width / 2, v.data(), width / 2, width, height);
  return y;
}

inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct LayerCheck {
  int pictures = 0;   // decoded with a readable frame number
  int frames = 0;     // distinct frame numbers among them
  double worst = 99;  // the lowest PSNR
  int width = 0, height = 0;
};

// Decodes a layer's units and compares each picture whose frame number reads with
// `reference` (frame, width, height: the luma it should have).
inline LayerCheck Check(const std::vector<std::vector<uint8_t>>& units,
                        const std::function<std::vector<uint8_t>(uint32_t, int, int)>& reference) {
  LayerCheck c;
  auto decoder = media::testing::LibavDecoder::Open();
  if (!decoder.ok()) return c;
  std::vector<int> seen;
  for (const auto& unit : units) {
    media::testing::LumaPicture luma;
    auto n = (*decoder)->Decode(unit, nullptr, &luma);
    if (!n.ok() || *n == 0) continue;
    const int frame = orvy::testing::ReadStamp(luma.rows.data(), luma.width, luma.height, luma.width);
    if (frame < 0) continue;
    ++c.pictures;
    if (std::find(seen.begin(), seen.end(), frame) == seen.end()) seen.push_back(frame);
    c.width = luma.width;
    c.height = luma.height;
    c.worst = std::min(c.worst, Psnr(luma.rows, reference(uint32_t(frame), luma.width, luma.height)));
  }
  c.frames = static_cast<int>(seen.size());
  return c;
}

}  // namespace orvy::media::testing
