// EchoAlign: lines the played signal up with the capture clock. The speakers and the
// microphone run on two device clocks that drift apart; for each 20 ms capture frame this
// finds the span of the played stream that sounded meanwhile and resamples it to exactly
// 960 samples with a windowed-sinc interpolator, so the echo filter sees one played sample
// per captured one.
//
// Both clocks are read from the times the streams reached their samples (StreamClock), not
// from when a busy machine let the callbacks run: every span move is an echo path move for
// the filter, and those times lie in ways the samples do not.
//
// Capture thread only; the ring is read under its own lock, once per frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "media/base/clock.h"
#include "media/audio/echo_ref.h"

namespace orvy::media {

inline constexpr int kEchoFrame = 960;

// 512 fractional phases of a 16-tap Blackman-windowed sinc; each row sums to 1 so a
// constant passes unchanged. Built once for the process.
using SincRows = std::array<std::array<double, 16>, 512>;
const SincRows& SincTable();

class EchoAlign {
 public:
  // The ring samples one resampled frame may need (a full span plus the taps either side).
  static constexpr int kRaw = 1936;
  // A measurement this far from the running offset is a jump; so many in a row are real.
  static constexpr double kJump = 960;
  static constexpr int kJumpsToReset = 10;

  explicit EchoAlign(std::shared_ptr<const EchoRef> ref) : ref_(std::move(ref)) {}

  // One capture frame at `now`: fills `played` with the aligned 960 played samples
  // (silence without a sounding position). `delayKnown` says whether the canceller has a
  // delay in use; without one the span may jump freely. Returns true when the tenth clock
  // jump in a row restarted the alignment: the caller starts everything else over too.
  bool lineUp(TimePoint now, bool delayKnown, std::span<int16_t, kEchoFrame> played);
  void reset();

  // The span [start, end] of the played stream resampled into `out`.
  void readBetween(double start, double end, std::span<int16_t, kEchoFrame> out);

  double offset() const { return off_; }
  double end() const { return end_; }
  int jumped() const { return jumped_; }

 private:
  std::shared_ptr<const EchoRef> ref_;
  int64_t captured_ = 0;
  double off_ = 0;
  int64_t read_ = 0;
  double end_ = 0;
  int jumped_ = 0;
  std::array<int16_t, kRaw> raw_{};
};

}  // namespace orvy::media
