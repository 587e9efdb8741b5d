// A share capture run that records what it is asked, a native capture layer that answers as
// told, a picture sink as slow as an upload, a key frame of a 1920 × 1080 picture, and the
// three layer senders, for the tests of the share side.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/h264/sps_builder.h"
#include "media/share/capture_native.h"
#include "media/share/share_run.h"

namespace orvy::media::testing {

class RecordingCapture : public CaptureRun {
 public:
  std::string encoderName() const override { return "x264 (software)"; }
  void forceKeyframe(int layer) override { Rec("key " + std::to_string(layer)); }
  int layers() override { return 3; }
  void setBitrate(int layer, int bps) override { Rec("bitrate " + std::to_string(layer) + " " + std::to_string(bps)); }
  void setLayer(int layer, int height, int fps, int bps) override {
    Rec("layer " + std::to_string(layer) + " " + std::to_string(height) + " " + std::to_string(fps) + " " +
        std::to_string(bps));
  }
  void setQuality(int h, int fps) override { Rec("quality " + std::to_string(h) + " " + std::to_string(fps)); }
  void stop() override { Rec("stop"); }
  uint64_t generation() const override { return 1; }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Rec(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Answers as told; records the share's calls.
class FakeNative : public NativeCapture {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::set<int> failing_heights;  // a start at one of these heights fails
  bool fail_all = false;
  std::string picture;
  std::function<void(int layer)> on_key;  // set before the share starts

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  void Rec(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>*, std::string*) override { return 0; }
  int orvyWindowExists(uint32_t, int32_t*) override { return 1; }
  int orvyStartShare(uint32_t id, bool, int32_t h, int32_t fps, int32_t bps, bool audio, bool* ok,
                     std::string* error, const CancelPtr&) override {
    Rec("start " + std::to_string(id) + " " + std::to_string(h) + " " + std::to_string(fps) + " " +
        std::to_string(bps) + " " + std::to_string(audio));
    *ok = true;
    std::lock_guard lock(mu);
    if (fail_all || failing_heights.count(h) > 0) {
      *error = "boom";
      return -3;
    }
    return 0;
  }
  void orvyStopShare() override { Rec("stop"); }
  void orvyShareSetBitrate(int32_t l, int32_t b) override {
    Rec("bitrate " + std::to_string(l) + " " + std::to_string(b));
  }
  void orvyShareSetQuality(int32_t h, int32_t f) override {
    Rec("quality " + std::to_string(h) + " " + std::to_string(f));
  }
  void orvyShareSetLayer(int32_t l, int32_t h, int32_t f, int32_t b) override {
    Rec("layer " + std::to_string(l) + " " + std::to_string(h) + " " + std::to_string(f) + " " + std::to_string(b));
  }
  void orvyShareForceKeyframe(int32_t l) override {
    Rec("key " + std::to_string(l));
    if (on_key) on_key(l);
  }
  int orvyShareLayers() override { return 3; }
  int orvyShareLowLatency() override { return 0; }
  int orvySharePicture(int32_t w, std::string* jpeg) override {
    Rec("picture " + std::to_string(w));
    std::lock_guard lock(mu);
    if (picture.empty()) return 0;
    *jpeg = picture;
    return 1;
  }
  int orvyRequestCamAccess() override { return 0; }
  int orvyCameraPresent() override { return 0; }
  int orvyCameraStart(int32_t, int32_t, int32_t, std::string*) override { return -1; }
  void orvyCameraStop() override {}
  void orvyCameraForceKeyframe() override {}
};

// The shell's picture sink with an upload on its way: each picture call waits inside until
// LetGo. It notes each call as it begins ("picture jpeg", "end") and each picture as it
// leaves ("picture jpeg sent"), so an end that overtakes a picture shows in the order.
class SlowPictureSink {
 public:
  using Fn = std::function<void(std::optional<std::vector<uint8_t>>)>;
  static Fn Make(const std::shared_ptr<SlowPictureSink>& sink) {
    return [sink](std::optional<std::vector<uint8_t>> picture) { sink->Call(std::move(picture)); };
  }
  void Call(std::optional<std::vector<uint8_t>> picture) {
    std::unique_lock lock(mu_);
    const std::string what = picture ? "picture " + std::string(picture->begin(), picture->end()) : "end";
    calls_.push_back(what);
    changed_.notify_all();
    if (!picture) return;
    changed_.wait(lock, [&] { return let_go_; });
    calls_.push_back(what + " sent");
    changed_.notify_all();
  }
  // Every picture from now on goes out; idempotent.
  void LetGo() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    changed_.notify_all();
  }
  // Waits until n calls or sends are noted; false after 10 s.
  bool AwaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool let_go_ = false;
  std::vector<std::string> calls_;
};

// Lets a sink's pictures go when the test ends, however it ends: nothing of the share's
// teardown waits on an upload that never finishes.
struct LetGoAtEnd {
  std::shared_ptr<SlowPictureSink> sink;
  ~LetGoAtEnd() { sink->LetGo(); }
};

// An IDR access unit of a 1920 × 1080 picture (SPS, PPS, slice).
inline std::vector<uint8_t> FullHDKeyUnit() {
  std::vector<uint8_t> au{0, 0, 0, 1};
  h264::testing::Bytes sps = h264::testing::BuildSps({});
  au.insert(au.end(), sps.begin(), sps.end());
  for (uint8_t b : {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0}) au.push_back(b);
  return au;
}

inline ShareSenders ThreeSenders(std::shared_ptr<FrameCrypt> crypt) {
  ShareSenders out;
  auto clock = std::make_shared<RtpClock>(0);
  for (int i = 0; i < 3; ++i) {
    auto s = VideoSender::Create(i == 0 ? "video" : "video:" + std::to_string(i), "screen", clock, crypt);
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace orvy::media::testing
