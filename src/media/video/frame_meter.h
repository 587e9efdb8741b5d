// What a video stream carries over the last second and in total: bitrate, key frames, the
// picture size and the rate of fresh pictures (repeats of a still picture count as
// frames but not as fresh). Time is passed in. Not thread-safe: the sender or viewer that
// owns it calls it under its own lock.
#pragma once

#include <cstdint>
#include <deque>

#include "media/base/clock.h"

namespace orvy::media {

struct MeterReading {
  int64_t bits_per_second = 0;  // the bytes of the last second × 8
  int width = 0;                // the last known picture size; 0 when none
  int height = 0;
  int64_t frames = 0;           // totals since the meter began
  int64_t key_frames = 0;
  int64_t bytes = 0;
  int fresh_fps = 0;            // fresh samples in the last second

  bool operator==(const MeterReading&) const = default;
};

class FrameMeter {
 public:
  static constexpr Duration kWindow = std::chrono::seconds(1);

  // One frame of `size` bytes at `at`; the window is trimmed to the second before it.
  void Add(TimePoint at, int64_t size, bool fresh, bool key);
  // A size of 0 × 0 is not a size and is ignored.
  void SetSize(int width, int height);
  void ForgetSize();
  // Trims the window to the second before `now`.
  MeterReading Measured(TimePoint now);

 private:
  struct Sample {
    TimePoint at;
    int64_t size = 0;
    bool fresh = false;
  };

  void Trim(TimePoint now);

  std::deque<Sample> window_;
  int64_t window_bytes_ = 0;
  int fresh_in_window_ = 0;
  int64_t frames_ = 0;
  int64_t key_frames_ = 0;
  int64_t bytes_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace orvy::media
