// EchoAlign: lines the played signal up with the capture clock. The speakers and the
// microphone run on two device clocks that drift apart; for each 20 ms capture frame this
// finds the span of the played stream that sounded meanwhile and resamples it to exactly
// 960 samples with a windowed-sinc interpolator, so the echo filter sees one played sample
// per captured one.
//
// The clocks are read from the times the devices' callbacks ran, and those lie in ways the
// samples do not: a sound server settles its buffers for the first seconds of a stream
// (measured: the microphone's frames came up to 20 ms later over their first 5 s, their
// samples unmoved), a busy machine hands over a frame late now and then, and a playback
// stream that ran dry sounds everything after it later from then on. Every span move is an
// echo path move for the filter, so the offset waits for the clocks to settle, counts a
// late frame only so far, takes a step that holds at once, and a burst of frames the
// machine held back is no clock jump.
//
// Capture thread only; the ring is read under its own lock, once per frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "media/clock.h"
#include "media/echo_ref.h"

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
  // A measurement this far from the running offset is a jump; so many in a row, over so
  // long, are real.
  static constexpr double kJump = 960;
  static constexpr int kJumpsToReset = 10;
  static constexpr Duration kJumpsFor = std::chrono::milliseconds(180);
  // Measurements in one median: half a second.
  static constexpr int kWindow = 25;
  // Two medians in a row this close: the clocks have settled (a quarter millisecond).
  static constexpr double kSettled = 12;
  // Settled after 8 s in any case.
  static constexpr int kMostToSettle = 400;
  // A measurement moves the offset as if it were at most this far from it: room for a
  // drift of 250 ppm, none for a frame a busy machine held back.
  static constexpr double kOutlier = 24;
  // A median this far from the offset is a step of a device's timing, taken at once.
  static constexpr double kStep = 48;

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
  bool settled() const { return settled_; }

 private:
  // The median of the kWindow measurements (fewer at the start) that ended `back` ago.
  double median(int back) const;
  // Takes a measurement into the offset's input: false while the clocks still settle.
  bool settle(double& measured);

  std::shared_ptr<const EchoRef> ref_;
  int64_t captured_ = 0;
  double off_ = 0;
  int64_t read_ = 0;
  double end_ = 0;
  int jumped_ = 0;
  TimePoint jumpedSince_{};
  // The last measurements, newest at seen_ - 1, for the medians.
  std::array<double, 2 * kWindow> recent_{};
  int seen_ = 0;
  bool settled_ = false;
  std::array<int16_t, kRaw> raw_{};
};

}  // namespace orvy::media
