// StreamClock: when a sound stream really reached each of its positions.
//
// A callback's own time is a poor stamp for the samples it carries. On a busy machine the
// sound server hands over a microphone's frames, and asks for the speakers', later and
// later for seconds at a time and then catches up in a burst, while the devices' samples
// keep their pace. The echo canceller lines the two streams up by their stamps, so every
// such lag would read as a moved echo path and start its filter over.
//
// A callback at `now` that has reached position `pos` says that `pos` was reached at `now`
// or before. The earliest such time over the last seconds, carried along at the stream's
// rate, leaves out what the scheduling added; it still follows a device clock that runs a
// little slow or fast. A stream that really lost or inserted samples shows a lateness well
// beyond what scheduling adds, held for two seconds and the same all that time: the clock
// then takes it at once. A busy machine's lateness wanders from one moment to the next, even
// when it stays high for seconds; taken for a loss, it moved the echo path twice, there and
// back when the window forgot it.
//
// One per stream, used on that stream's thread only.
#pragma once

#include <array>
#include <cstdint>

#include "media/base/clock.h"

namespace orvy::media {

class StreamClock {
 public:
  // How long the earliest lateness is remembered.
  static constexpr Duration kWindow = std::chrono::seconds(8);
  // A lateness at least this far above the remembered one, held for kLostHeld within
  // kSteady of itself, is a lost stretch of samples, not slow callbacks.
  static constexpr Duration kLost = std::chrono::milliseconds(50);
  static constexpr Duration kLostHeld = std::chrono::seconds(2);
  static constexpr Duration kSteady = std::chrono::milliseconds(5);

  explicit StreamClock(int rate) : rate_(rate) {}

  // A callback at `now` had reached `pos` frames from the stream's start: when `pos` was
  // reached.
  TimePoint reached(int64_t pos, TimePoint now);
  // Forgets what was seen: the positions so far were reached before the stream ran (a
  // playback stream's first fill, asked for while it was still held).
  void restart() { started_ = false; }
  // When an earlier position was reached, on the footing of the last call (the frames cut
  // out of one chunk). The epoch before any call.
  TimePoint of(int64_t pos) const;

 private:
  static constexpr Duration kBucket = std::chrono::milliseconds(250);
  static constexpr size_t kBuckets = static_cast<size_t>(kWindow / kBucket);
  static constexpr size_t kRecent = static_cast<size_t>(kLostHeld / kBucket);
  static constexpr int64_t kNone = INT64_MAX;

  // The stream's start, in nanoseconds of the clock, as seen from one callback.
  int64_t lateness(int64_t pos, TimePoint now) const;
  void advance(TimePoint now);

  const int rate_;
  bool started_ = false;
  TimePoint bucket_at_{};  // the start of the current bucket
  size_t current_ = 0;
  std::array<int64_t, kBuckets> least_{};  // the least lateness seen in each bucket
  int64_t base_ = 0;                       // the lateness in use
};

}  // namespace orvy::media
