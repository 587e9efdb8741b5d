// EchoCanceller: removes from the microphone what the speakers played. Per capture frame
// it lines the played signal up with the capture clock, finds the acoustic delay, runs
// speexdsp's adaptive filter on the delay-aligned played signal and lowers the frame's
// gain by what the level estimates say is left. It reports the echo level heard in the
// microphone and the residual after suppression, for the voice gate.
//
// Made off the capture thread, then used by it alone; the played-sample ring has its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "media/base/clock.h"
#include "media/audio/delay_finder.h"
#include "media/audio/echo_align.h"
#include "media/audio/echo_ref.h"
#include "media/audio/speexdsp/echo_canceller.h"

namespace orvy::media {

struct EchoLevels {
  double echo = -96;      // dBFS; -96 when off or unknown
  double residual = -96;  // dBFS after suppression
};

// A slow level tracker that steps a fixed amount towards each new value, faster one way
// than the other, so it follows the quieter (or the louder) moments.
struct Quantile {
  double db = 0;
  bool known = false;
  void track(double value, double up, double down);
};

class EchoCanceller {
 public:
  static constexpr int kHistory = 32768;
  static constexpr int kFilterLength = 10080;  // 210 ms
  static constexpr int kMoveReset = 240;       // a delay move past 5 ms starts the filter over
  static constexpr int kMaxLead = 480;

  // Makes its filter too: build it off the capture thread.
  explicit EchoCanceller(std::shared_ptr<const EchoRef> ref);

  // Cancels one 960-sample frame in place; a frame of another length passes unchanged.
  // Allocates nothing.
  EchoLevels process(std::span<int16_t> frame, TimePoint now);
  void reset();

  int delay() const { return at_; }
  double gain() const { return gain_; }
  const DelayFinder& finder() const { return delay_; }
  const EchoAlign& align() const { return align_; }
  // Resets so far, the first included; the tests watch the jumps with it.
  int resets() const { return resets_; }
  // The filter's output of the last frame, before suppression.
  std::span<const int16_t> filtered() const { return out_; }

 private:
  int16_t history(int64_t pos) const;

  std::shared_ptr<const EchoRef> ref_;
  uint64_t restarts_ = 0;
  EchoAlign align_;
  std::array<int16_t, kHistory> history_{};
  int64_t n_ = 0;
  std::array<int16_t, kEchoFrame> played_{};
  DelayFinder delay_;
  std::unique_ptr<speexdsp::EchoCanceller> filter_;
  int at_ = -1;
  std::array<int16_t, kEchoFrame> far_{};
  std::array<int16_t, kEchoFrame> out_{};
  std::array<int16_t, kEchoFrame> captured_{};
  double loud_ = 0;
  int held_ = 0;
  Quantile heard_;
  Quantile left_;
  double gain_ = 1;
  int resets_ = 0;
};

}  // namespace orvy::media
