// A share capture run that records what it is asked, and the three layer senders, for the
// tests of the share's layers and watchers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "media/share_run.h"

namespace orvy::media::testing {

class RecordingCapture : public ShareCapture {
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
