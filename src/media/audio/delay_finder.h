// DelayFinder: the acoustic delay from the speakers to the microphone. Both signals are
// low-passed and decimated to 4000 Hz; every 100 ms the last second of each is
// cross-correlated with phase weighting over the speech band, and a clear peak that holds
// becomes the delay. Capture thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio/fft.h"

namespace orvy::media {

// One section of a cascade, transposed direct form II.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;
  double step(double x);
};

// The 4th-order Butterworth low-pass at `hz` for `rate`, as two sections.
std::array<Biquad, 2> ButterworthLowPass(double hz, double rate);

class DelayFinder {
 public:
  static constexpr int kDecimate = 12;
  static constexpr size_t kPoints = 4096;
  static constexpr int kMaxLag = 2400;   // decimated samples: 600 ms
  static constexpr int kLowBin = 153;    // about 150 Hz
  static constexpr int kHighBin = 1843;  // about 1800 Hz

  // Everything the finder needs is allocated here, once: reset and frame allocate nothing,
  // as they run on the capture thread.
  DelayFinder();

  // Back to the state of a new finder, in place.
  void reset();

  // One capture frame and the played frame aligned with it; the delay in 48 kHz samples,
  // or -1 while none is known.
  int frame(std::span<const int16_t> mic, std::span<const int16_t> played);

  int lag() const { return lag_; }
  // The clarity of the last look (0 before any).
  double clarity() const { return clarity_; }

 private:
  void look();

  std::array<Biquad, 2> micLow_;
  std::array<Biquad, 2> refLow_;
  std::vector<double> mic_;
  std::vector<double> ref_;
  int64_t n_ = 0;
  int64_t frames_ = 0;
  int phase_ = 0;  // samples into the current group of kDecimate
  std::vector<Cx> sxy_, sxx_, syy_;  // sxx and syy use only re
  bool looked_ = false;
  std::vector<Cx> buf_, out_;
  Fft fft_{kPoints};
  int lag_ = -1;
  int seen_ = -1;
  int seenFor_ = 0;
  int faint_ = 0;
  double clarity_ = 0;
};

}  // namespace orvy::media
