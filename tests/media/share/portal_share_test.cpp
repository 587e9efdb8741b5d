// The screen share of a Wayland session, end to end with no real desktop: the portal
// stand-in hands over the node of the test producer on a private PipeWire daemon, and the
// share goes through the capture bridge as the engine drives it. The layers' units are
// decoded by libavcodec and compared with the producer's known moving pattern, frame by
// frame (each picture carries its frame number).
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/libav_decoder.h"
#include "media/share/capture_bridge.h"
#include "media/share/native_capture_portal.h"
#include "platform/capture/capture_choice.h"
#include "platform/capture/pipewire_screen.h"
#include "platform/portal/moving_pattern.h"
#include "platform/portal/portal_rig.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using orvy::testing::PortalRig;

constexpr int kW = 640, kH = 360;

// What a share hands out, per layer, and how it ended.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> units[3];
  std::optional<Error> ended;

  void Add(int layer, std::vector<uint8_t> unit) {
    if (layer < 0 || layer > 2) return;
    {
      std::lock_guard lock(mu);
      units[layer].push_back(std::move(unit));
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
  bool AwaitEnd() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return ended.has_value(); });
  }
};

struct Share {
  std::shared_ptr<NativeCapturePortal> native = std::make_shared<NativeCapturePortal>(platform::OpenPortalScreen());
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
  Collected got;

  Share() {
    native->Connect(BridgeSink(bridge));
    bridge->setShareErrorCallback([this](Error e) { got.End(std::move(e)); });
  }
  ~Share() { bridge->Close(); }

  Result<std::shared_ptr<ScreenShare>> Start(const std::string& id) {
    return bridge->startScreenShare(id, 0, 30, 4'000'000, nullptr,
                                    [this](int layer, MediaSample s) { got.Add(layer, std::move(s.data)); });
  }
};

// The luma of frame `frame` of the pattern at the layer's size, as the share converts and
// scales it.
std::vector<uint8_t> ReferenceLuma(uint32_t frame, int width, int height, bool rgb) {
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  orvy::testing::DrawPattern(px.data(), kW, kH, kW * 4, frame, rgb);
  if (rgb) libyuv::ABGRToARGB(px.data(), kW * 4, px.data(), kW * 4, kW, kH);
  std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW / 2) * (kH / 2)), v(u.size());
  libyuv::ARGBToI420(px.data(), kW * 4, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH);
  if (width == kW && height == kH) return y;
  std::vector<uint8_t> scaled(size_t(width) * height);
  libyuv::ScalePlane(y.data(), kW, kW, kH, scaled.data(), width, width, height, libyuv::kFilterBox);
  return scaled;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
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

LayerCheck Check(const std::vector<std::vector<uint8_t>>& units, bool rgb) {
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
    c.worst = std::min(c.worst, Psnr(luma.rows, ReferenceLuma(uint32_t(frame), luma.width, luma.height, rgb)));
  }
  c.frames = static_cast<int>(seen.size());
  return c;
}

class PortalShareDecodes : public ::testing::TestWithParam<bool> {};

TEST_P(PortalShareDecodes, ThreeLayersDecodeToTheMovingPattern) {
  const bool rgb = GetParam();
  PortalRig::Options o;
  o.width = kW;
  o.height = kH;
  o.rgb = rgb;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  Share share;
  auto listed = share.bridge->listShareSources();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "display:1");
  EXPECT_EQ((*listed)[1].id, "window:1");

  auto started = share.Start("display:1");
  ASSERT_TRUE(started.ok()) << started.error().text();
  (*started)->setLayer(1, kH / 2, 30, 1'500'000);
  (*started)->setLayer(2, kH / 4, 30, 600'000);
  ASSERT_TRUE(share.got.AwaitUnits(45)) << "the layers did not all send";
  (*started)->stop();

  std::lock_guard lock(share.got.mu);
  const int heights[3] = {kH, kH / 2, kH / 4};
  for (int layer = 0; layer < 3; ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    LayerCheck c = Check(share.got.units[layer], rgb);
    EXPECT_EQ(c.height, heights[layer]);
    EXPECT_GE(c.pictures, 30);
    // The pattern moves: the layer shows many different frames, not one picture repeated.
    EXPECT_GE(c.frames, 10);
    EXPECT_GE(c.worst, 35.0);
    std::printf("layer %d: %d pictures, %d frames, worst %.1f dB\n", layer, c.pictures, c.frames, c.worst);
  }
  EXPECT_FALSE(share.got.ended.has_value());
}

INSTANTIATE_TEST_SUITE_P(Pixels, PortalShareDecodes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RGBx" : "BGRx"; });

TEST(PortalShare, TheStreamEndingEndsTheShareWithItsText) {
  PortalRig rig;
  ASSERT_EQ(rig.failed(), "");
  Share share;
  auto started = share.Start("display:1");
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(share.got.AwaitUnits(1, 1));
  // The user stops the share from the desktop: the node goes away.
  rig.StopProducer();
  ASSERT_TRUE(share.got.AwaitEnd());
  EXPECT_EQ(share.got.ended->text(), platform::kCastEnded);
  // The bridge let the run go: a new share may start.
  (*started)->stop();
}

TEST(PortalShare, StartFailuresReachThePageWithTheirText) {
  struct Case {
    const char* start;
    bool pipewire;
    uint32_t node;     // 0: the producer's
    const char* text;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"cancel", false, 0, "screen share: canceled"},
      {"fail", false, 0, "screen share: screen cast: the desktop portal refused Start"},
      {"refuse", false, 0, "screen share: screen cast: the screen cast is not allowed here"},
      // The portal cannot reach PipeWire: its own text follows.
      {"ok", false, 0, "screen share: screen cast: the PipeWire connection: ..."},
      // A node that is not there never gives a format.
      {"ok", true, 999999, "screen share: the screen share stream did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PortalRig::Options o;
    o.start = c.start;
    o.pipewire = c.pipewire;
    o.node = c.node;
    PortalRig rig(o);
    ASSERT_EQ(rig.failed(), "");
    Share share;
    std::string want = c.text;
    const bool prefix = want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0;
    if (prefix) want.resize(want.size() - 3);
    // Nothing half-started stays behind: the next try reaches the portal again (the waits
    // for a format are long enough once).
    for (int attempt = 0; attempt < (c.pipewire ? 1 : 2); ++attempt) {
      auto started = share.Start("display:1");
      ASSERT_FALSE(started.ok());
      if (prefix) {
        EXPECT_EQ(started.error().text().substr(0, want.size()), want) << started.error().text();
      } else {
        EXPECT_EQ(started.error().text(), want);
      }
    }
  }
}

TEST(PortalShare, TheNextShareOfAKindAsksWithItsRestoreToken) {
  PortalRig rig;
  ASSERT_EQ(rig.failed(), "");
  Share share;
  for (const char* id : {"display:1", "display:1", "window:1"}) {
    auto started = share.Start(id);
    ASSERT_TRUE(started.ok()) << started.error().text();
    (*started)->stop();
  }
  // The second display share hands back the first's token; a window has none of its own yet.
  EXPECT_EQ(rig.Control("RestoreTokens"), "(['', 'token-1', ''],)");
}

TEST(PortalShare, WithoutThePortalNothingStarts) {
  PortalRig::Options o;
  o.pipewire = false;
  PortalRig rig(o);
  ASSERT_EQ(rig.failed(), "");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_GT(platform::ThisSession(platform::kScreenCastPortal).portal, 0u);
  // A bus with no portal on it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvy-no-bus", 1);
  EXPECT_EQ(platform::ThisSession(platform::kScreenCastPortal).portal, 0u);
  Share share;
  auto started = share.Start("display:1");
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text().find("no session bus"), std::string::npos) << started.error().text();
}

TEST(CaptureChoice, ThePortalServesWaylandAndSessionsWithoutX) {
  struct Case {
    bool wayland, x11;
    uint32_t portal;
    bool use;
  };
  const Case cases[] = {
      {true, true, 4, true},                              // Wayland with Xwayland: X11 would see no other window
      {true, false, 4, true},   {false, false, 4, true},  // no X server to ask
      {false, true, 4, false},                            // X11 as today
      {true, true, 0, false},                             // no portal: X11's answers stay
      {false, false, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::UsePortal({c.wayland, c.x11, c.portal}), c.use) << c.wayland << c.x11 << c.portal;
  }
}

}  // namespace
}  // namespace orvy::media
