// The sound other programs play, for a screen share: each playback stream of another
// process (or, for a window's share, of the window's owner alone) is recorded from its
// sink's monitor on its own, so the call's own playback never comes back into the share,
// and the streams are mixed into 48 kHz stereo 16-bit frames.
//
// Streams come and go while the share runs (the server tells us of each). Each is read
// through a small jitter store, so a stream that delivers late adds delay rather than
// gaps, and one that pauses only falls silent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/result.h"

namespace orvy::platform {

class ShareSound {
 public:
  // Interleaved stereo frames, on the share's sound thread; valid during the call only.
  using FramesFn = std::function<void(std::span<const int16_t> stereo)>;

  struct Options {
    int32_t own_pid = 0;   // never recorded
    int32_t only_pid = 0;  // when not 0, the one process recorded
  };

  // Fails when there is no sound server to ask.
  static Result<std::unique_ptr<ShareSound>> Start(Options options, FramesFn frames);
  virtual ~ShareSound() = default;

  // No callback runs once it returns; idempotent.
  virtual void Stop() = 0;
  // The number of other programs' streams recorded now.
  virtual size_t recording() const = 0;
};

}  // namespace orvy::platform
