/*
 * Turns a source's properties into output settings, and decides during conversion which frames to
 * keep and when to report progress. MakePlan runs on the source's info before encoding; Pacer and
 * Reporter then take frame times and keep state between calls.
 */
#include <algorithm>
#include <cmath>

#include "internal/videoconv/convert.h"

namespace orvy::videoconv {

Error Unreadable(std::string_view why) {
  std::string text(kUnreadable);
  if (!why.empty()) text.append(": ").append(why);
  return Error(std::move(text), ErrorKind::unreadable);
}

int Even(double x) {
  // Written as a negation so that NaN, which fails every comparison, also gives 2.
  if (!(x > 2)) return 2;  // NaN too
  return static_cast<int>(2 * std::llround(x / 2));
}

Plan MakePlan(const SourceInfo& info, int64_t size) {
  Plan p;
  int longer = std::max(info.width, info.height);
  // Never enlarges: 4000x3000 is scaled by 0.48 to 1920x1440.
  double s = longer > 0 ? std::min(1.0, 1920.0 / longer) : 1.0;
  p.width = Even(info.width * s);
  p.height = Even(info.height * s);
  p.fps = !(info.fps > 1) ? 1 : info.fps >= 60 ? 60 : static_cast<int>(std::llround(info.fps));
  // Proportional to area: 1280x720 gets 3,555,555 bit/s.
  p.video_bitrate = std::min<int64_t>(int64_t{8'000'000} * p.width * p.height / 2'073'600, 8'000'000);
  double seconds = std::chrono::duration<double>(info.duration).count();
  if (seconds > 0 && size >= 1) {
    // Twice the source's average bit rate: 10,000,000 bytes over 60 s cap it at 2,666,666.
    double cap = 16.0 * static_cast<double>(size) / seconds;
    if (cap < static_cast<double>(p.video_bitrate)) p.video_bitrate = static_cast<int64_t>(cap);
  }
  if (info.audio_channels > 0) {
    p.audio_channels = std::min(info.audio_channels, 2);
    p.audio_rate = info.audio_rate == 44'100 ? 44'100 : 48'000;
    p.audio_bitrate = p.audio_channels == 1 ? 96'000 : 128'000;
  }
  return p;
}

bool Pacer::Keep(std::chrono::nanoseconds at) {
  int64_t t = at.count();
  if (started_) {
    // Multiplying before dividing keeps rounding from adding up: slot 3 is exactly 50,000,000 ns.
    int64_t slot = start_ + count_ * 1'000'000'000 / 60;
    if (t <= slot - kInterval / 4) return false;
    if (t < slot + kInterval) {
      ++count_;
      return true;
    }
  }
  // The first frame, or one after the source skipped at least a slot: a new grid.
  started_ = true;
  start_ = t;
  count_ = 1;
  return true;
}

void Reporter::At(std::chrono::nanoseconds t) {
  if (!progress_ || duration_.count() <= 0) return;
  // Held below 1, so this never reports completion.
  double f = std::min(0.99, std::chrono::duration<double>(t) / std::chrono::duration<double>(duration_));
  if (f >= last_ + 0.01) {
    last_ = f;
    progress_(f);
  }
}

}  // namespace orvy::videoconv
