// EchoRef: the ring of what the speakers played, for the echo canceller. The playback
// callback writes every render into it as mono with the time of the write; the capture
// chain asks which played sample sounds now and reads spans of the ring.
//
// Times are the engine's monotonic clock, so a step of the wall clock never makes the ring
// look stale or fresh.
//
// Lock: mu_ guards ring_, written_, at_ and last_ (a leaf: played runs on the playback
// thread, clock and read on the capture thread). restarts_ is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "media/audio/sound_mutex.h"
#include "media/base/clock.h"

namespace orvy::media {

class EchoRef {
 public:
  static constexpr int64_t kSize = 32768;
  static constexpr int kRate = 48000;
  // A write older than this no longer tells what sounds now.
  static constexpr Duration kStale = std::chrono::milliseconds(200);

  // One render as the device got it: `frames` frames of interleaved samples. The mono
  // sample is the first channel, or the mean of the first two. Nothing for frames <= 0 or
  // a buffer of fewer samples than frames.
  void played(std::span<const int16_t> out, int frames, TimePoint at);
  // The position in the played stream that sounds at `now`: the last write's start, moved
  // at 48000 per second by the time since it, at most to its end and at most kStale back;
  // none before any write, before the stream's first sample sounds, or when the last write
  // is older than kStale.
  std::optional<double> clock(TimePoint now) const;
  // n samples from position `from` on; positions before 0, not yet written or already
  // overwritten read as 0.
  void read(int64_t from, std::span<int16_t> out) const;
  // The devices or the microphone (re)start: the canceller starts over.
  void restart() { restarts_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }
  int64_t written() const;

 private:
  mutable SoundMutex mu_;
  std::array<int16_t, kSize> ring_{};
  int64_t written_ = 0;
  TimePoint at_{};
  int last_ = 0;
  std::atomic<uint64_t> restarts_{0};
};

}  // namespace orvy::media
