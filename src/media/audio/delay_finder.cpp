/*
 * Estimates how many samples the microphone lags behind the played signal by correlating the two.
 * frame low-passes and decimates both into rings, and every fifth call, once the rings are full,
 * has look compare them. look averages their spectra over time, turns them into a correlation by
 * lag and takes its peak. A lag is adopted only after clear peaks agree, and is then kept through
 * quiet or unclear stretches until many faint looks have passed.
 */
#include "media/audio/delay_finder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvy::media {

namespace {

constexpr double kCutoff = 1700;
constexpr double kFinderRate = 48000;
// Below this mean square (about -60 dBFS) in either half of the window the played signal
// says too little to correlate.
constexpr double kQuiet = 1100;
constexpr int kLookEvery = 5;
// Clarity is the peak over the RMS of the other lags. From kFaint up to kClear a look changes
// nothing in the lag or its counters.
constexpr double kClear = 8;
constexpr double kFaint = 5;
constexpr int kFaintLooks = 100;
constexpr int kPeakGuard = 8;

}  // namespace

double Biquad::step(double x) {
  double y = b0 * x + z1;
  z1 = b1 * x - a1 * y + z2;
  z2 = b2 * x - a2 * y;
  return y;
}

std::array<Biquad, 2> ButterworthLowPass(double hz, double rate) {
  std::array<Biquad, 2> sections;
  // The Q values of the two second-order sections that together make a fourth-order Butterworth
  // filter.
  const double qs[2] = {0.5412, 1.3066};
  double w0 = 2 * std::numbers::pi * hz / rate;
  for (int i = 0; i < 2; ++i) {
    double alpha = std::sin(w0) / (2 * qs[i]);
    double a0 = 1 + alpha;
    double c = std::cos(w0);
    Biquad& s = sections[static_cast<size_t>(i)];
    s.b0 = (1 - c) / 2 / a0;
    s.b1 = (1 - c) / a0;
    s.b2 = s.b0;
    s.a1 = -2 * c / a0;
    s.a2 = (1 - alpha) / a0;
  }
  return sections;
}

DelayFinder::DelayFinder()
    : mic_(kPoints), ref_(kPoints), sxy_(kPoints / 2 + 1), sxx_(kPoints / 2 + 1), syy_(kPoints / 2 + 1),
      buf_(kPoints), out_(kPoints) {
  reset();
}

void DelayFinder::reset() {
  micLow_ = ButterworthLowPass(kCutoff, kFinderRate);
  refLow_ = ButterworthLowPass(kCutoff, kFinderRate);
  std::fill(mic_.begin(), mic_.end(), 0.0);
  std::fill(ref_.begin(), ref_.end(), 0.0);
  n_ = 0;
  frames_ = 0;
  phase_ = 0;
  for (std::vector<Cx>* v : {&sxy_, &sxx_, &syy_, &buf_, &out_}) std::fill(v->begin(), v->end(), Cx{});
  looked_ = false;
  lag_ = -1;
  seen_ = -1;
  seenFor_ = 0;
  faint_ = 0;
  clarity_ = 0;
}

int DelayFinder::frame(std::span<const int16_t> mic, std::span<const int16_t> played) {
  size_t count = std::min(mic.size(), played.size());
  for (size_t i = 0; i < count; ++i) {
    // The filters run on every input sample, also those the decimation drops, so that higher
    // frequencies do not fold into the kept ones.
    double m = micLow_[1].step(micLow_[0].step(mic[i]));
    double r = refLow_[1].step(refLow_[0].step(played[i]));
    if (++phase_ == kDecimate) {
      phase_ = 0;
      size_t at = static_cast<size_t>(n_ % static_cast<int64_t>(kPoints));
      mic_[at] = m;
      ref_[at] = r;
      ++n_;
    }
  }
  // Before the rings are full, part of the window would be the zeros of reset.
  if (++frames_ % kLookEvery == 0 && n_ >= static_cast<int64_t>(kPoints)) look();
  return lag_ < 0 ? -1 : lag_ * kDecimate;
}

void DelayFinder::look() {
  const size_t oldest = static_cast<size_t>(n_ % static_cast<int64_t>(kPoints));
  // The microphone only in the newest part: every lag up to kMaxLag then compares it with
  // played samples that lie wholly inside the window.
  double power[2] = {0, 0};
  for (size_t i = 0; i < kPoints; ++i) {
    size_t at = (oldest + i) % kPoints;
    buf_[i] = {ref_[at], i >= static_cast<size_t>(kMaxLag) ? mic_[at] : 0.0};
    power[i < kPoints / 2 ? 0 : 1] += ref_[at] * ref_[at];
  }
  // Both halves must be loud enough, since a burst in one alone could lift the average. A quiet
  // look leaves the lag, the averages and the faint count as they are.
  if (power[0] / (kPoints / 2) < kQuiet || power[1] / (kPoints / 2) < kQuiet) return;

  fft_.forward(buf_.data(), out_.data());
  // The first look counts whole, as there is nothing to average with; later ones weigh 0.2. After
  // five more looks its share is 0.8^5, about a third.
  const double a = looked_ ? 0.8 : 0.0;
  const double b = looked_ ? 0.2 : 1.0;
  looked_ = true;
  // Bins outside kLowBin to kHighBin stay zero and add nothing to the correlation.
  std::fill(buf_.begin(), buf_.end(), Cx{});
  for (size_t k = kLowBin; k <= static_cast<size_t>(kHighBin); ++k) {
    const Cx z = out_[k];
    const Cx zc = {out_[kPoints - k].re, -out_[kPoints - k].im};
    // The two real signals share one transform: X from the even part, Y from the odd.
    const Cx x = {(z.re + zc.re) / 2, (z.im + zc.im) / 2};
    const Cx d = {(z.re - zc.re) / 2, (z.im - zc.im) / 2};
    const Cx y = {d.im, -d.re};  // d / i
    // Y conj(X)
    const double pre = y.re * x.re + y.im * x.im;
    const double pim = y.im * x.re - y.re * x.im;
    sxy_[k] = {a * sxy_[k].re + b * pre, a * sxy_[k].im + b * pim};
    sxx_[k].re = a * sxx_[k].re + b * (x.re * x.re + x.im * x.im);
    syy_[k].re = a * syy_[k].re + b * (y.re * y.re + y.im * y.im);
    // Dividing by both powers keeps a few loud frequencies from deciding the peak; the small term
    // avoids dividing by zero.
    double norm = 1e-9 + std::sqrt(sxx_[k].re * syy_[k].re);
    buf_[k] = {sxy_[k].re / norm, sxy_[k].im / norm};
    // The mirrored conjugate makes the inverse transform real.
    buf_[kPoints - k] = {buf_[k].re, -buf_[k].im};
  }
  fft_.inverse(buf_.data(), out_.data());

  int peak = 0;
  double best = -1;
  for (int l = 0; l <= kMaxLag; ++l) {
    // The size counts and not the sign, so a microphone of inverted polarity is found too.
    double v = std::abs(out_[static_cast<size_t>(l)].re);
    if (v > best) {
      best = v;
      peak = l;
    }
  }
  double sum = 0;
  int count = 0;
  for (int l = 0; l <= kMaxLag; ++l) {
    // The peak's own slopes would otherwise count as noise and lower its clarity.
    if (std::abs(l - peak) <= kPeakGuard) continue;
    sum += out_[static_cast<size_t>(l)].re * out_[static_cast<size_t>(l)].re;
    ++count;
  }
  double noise = count > 0 ? std::sqrt(sum / count) : 0;
  clarity_ = best / (1e-12 + noise);

  if (clarity_ < kFaint) {
    seen_ = -1;
    seenFor_ = 0;
    // A known lag is given up after 100 faint looks. They need not be consecutive: only a clear
    // look sets the count back.
    if (lag_ >= 0 && ++faint_ >= kFaintLooks) {
      lag_ = -1;
      faint_ = 0;
    }
    return;
  }
  if (clarity_ < kClear) return;
  faint_ = 0;
  // Peaks within 2 of the first one seen support it: after 40, a 42 counts and a 43 starts over.
  if (seen_ < 0 || std::abs(seen_ - peak) > 2) {
    seen_ = peak;
    seenFor_ = 1;
  } else {
    ++seenFor_;
  }
  // A first lag needs two agreeing looks. From a lag of 40, a peak at 43 is followed at once,
  // while one at 60 must be seen three times, so a single false peak does not move it.
  if (lag_ < 0) {
    if (seenFor_ > 1) lag_ = peak;
  } else if (std::abs(peak - lag_) <= 4 || seenFor_ > 2) {
    lag_ = peak;
  }
}

}  // namespace orvy::media
