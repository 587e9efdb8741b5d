// The quiet notice of a window share with sound: a shared window that went quiet as it
// left the front is probably making its sound elsewhere now, so the page is told once.
// heard runs on the capture's sound thread and writes one atomic; look runs on the quiet
// watcher's task only.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "media/base/clock.h"

namespace orvy::media {

class ShareQuiet {
 public:
  static constexpr double kLoudDB = -60;

  // A stereo frame of the shared sound at `at`.
  void heard(std::span<const int16_t> pcm, TimePoint at);
  // Whether the window is in front at `at`; true once, when it left the front at least 4 s
  // ago and was heard between 2 s before and 1 s after it left.
  bool look(TimePoint at, bool in_front);

 private:
  std::atomic<int64_t> sound_at_{0};  // nanoseconds of the clock's epoch; 0: never
  bool front_ = false;
  TimePoint left_at_{};
  bool found_ = false;
};

}  // namespace orvy::media
