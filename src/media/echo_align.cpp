#include "media/echo_align.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvy::media {

namespace {

SincRows BuildSinc() {
  SincRows rows{};
  for (int p = 0; p < 512; ++p) {
    double sum = 0;
    for (int j = 0; j < 16; ++j) {
      double d = (j - 7) - p / 512.0;
      double sinc = d == 0 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
      double window = 0.42 + 0.5 * std::cos(std::numbers::pi * d / 8) + 0.08 * std::cos(std::numbers::pi * d / 4);
      rows[p][j] = sinc * window;
      sum += rows[p][j];
    }
    for (double& tap : rows[p]) tap /= sum;
  }
  return rows;
}

// Built with the program, not on the first capture frame, which runs on a real-time thread.
const SincRows kSinc = BuildSinc();

// How far the span's end may follow the clock per frame: a quarter sample, past a dead zone
// that keeps measurement noise from wobbling the resampler.
constexpr double kFollow = 96;
constexpr double kDeadZone = 8;
constexpr double kSlewPerSample = 0.02;
constexpr double kMaxSlew = 0.25;
// The span ends a little before the sounding position: the newest samples are not yet in
// the ring when the clock says they sound.
constexpr double kLead = 64;

}  // namespace

const SincRows& SincTable() { return kSinc; }

void EchoAlign::reset() {
  captured_ = 0;
  off_ = 0;
  read_ = 0;
  end_ = 0;
  jumped_ = 0;
  seen_ = 0;
  settled_ = false;
}

double EchoAlign::median(int back) const {
  const int n = std::min(kWindow, seen_ - back);
  std::array<double, kWindow> v{};
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = recent_[static_cast<size_t>((seen_ - back - n + i) % (2 * kWindow))];
  std::nth_element(v.begin(), v.begin() + n / 2, v.begin() + n);
  return v[static_cast<size_t>(n / 2)];
}

bool EchoAlign::settle(double& measured) {
  recent_[static_cast<size_t>(seen_ % (2 * kWindow))] = measured;
  ++seen_;
  const double now = median(0);
  if (!settled_) {
    off_ = now;
    bool agree = seen_ >= 2 * kWindow && seen_ % kWindow == 0 && std::abs(now - median(kWindow)) <= kSettled;
    if (!agree && seen_ < kMostToSettle) return false;
    // The median speaks for the half second it sums up.
    settled_ = true;
    read_ = kWindow - 1;
    measured = now;
    return true;
  }
  if (std::abs(now - off_) > kStep) {
    off_ = now;
    measured = now;
  }
  measured = std::clamp(measured, off_ - kOutlier, off_ + kOutlier);
  return true;
}

bool EchoAlign::lineUp(TimePoint now, bool delayKnown, std::span<int16_t, kEchoFrame> played) {
  captured_ += kEchoFrame;
  std::optional<double> sounding = ref_->clock(now);
  if (!sounding) {
    std::fill(played.begin(), played.end(), 0);
    return false;
  }
  bool restarted = false;
  double measured = *sounding - static_cast<double>(captured_);
  if (read_ > 0 && std::abs(measured - off_) >= kJump) {
    if (jumped_++ == 0) jumpedSince_ = now;
    // Ten in a row that came over 180 ms: the frames of a capture thread held back come
    // all at once, each later than the one after it, and nothing moved.
    if (jumped_ >= kJumpsToReset && now - jumpedSince_ >= kJumpsFor) {
      reset();
      restarted = true;
      captured_ = kEchoFrame;
      measured = *sounding - kEchoFrame;
    } else {
      measured = off_;
    }
  } else {
    jumped_ = 0;
  }
  const bool settled = settle(measured);
  if (settled) {
    ++read_;
    off_ += std::max(1.0 / static_cast<double>(read_), 0.01) * (measured - off_);
  }

  double want = off_ + static_cast<double>(captured_) - kLead;
  double start = 0;
  double end = 0;
  if (!settled || !delayKnown || std::abs(want - (end_ + kEchoFrame)) > kFollow) {
    start = want - kEchoFrame;
    end = want;
  } else {
    double d = want - (end_ + kEchoFrame);
    double slew = 0;
    if (d > kDeadZone) slew = std::min((d - kDeadZone) * kSlewPerSample, kMaxSlew);
    if (d < -kDeadZone) slew = -std::min((-d - kDeadZone) * kSlewPerSample, kMaxSlew);
    start = end_;
    end = end_ + kEchoFrame + slew;
  }
  readBetween(start, end, played);
  end_ = end;
  return restarted;
}

void EchoAlign::readBetween(double start, double end, std::span<int16_t, kEchoFrame> out) {
  double step = (end - start) / kEchoFrame;
  int64_t first = static_cast<int64_t>(std::floor(start + step)) - 7;
  int64_t last = static_cast<int64_t>(std::floor(end)) + 8;
  size_t count = static_cast<size_t>(std::clamp<int64_t>(last - first + 1, 0, kRaw));
  ref_->read(first, std::span<int16_t>(raw_.data(), count));
  std::fill(raw_.begin() + static_cast<std::ptrdiff_t>(count), raw_.end(), 0);
  for (int i = 0; i < kEchoFrame; ++i) {
    double g = start + step * (i + 1);
    double k = std::floor(g);
    int phase = std::min(static_cast<int>(std::floor(512 * (g - k))), 511);
    int64_t base = static_cast<int64_t>(k) - 7 - first;
    const auto& taps = kSinc[static_cast<size_t>(phase)];
    double sum = 0;
    for (int j = 0; j < 16; ++j) {
      int64_t at = base + j;
      if (at >= 0 && at < kRaw) sum += taps[static_cast<size_t>(j)] * raw_[static_cast<size_t>(at)];
    }
    out[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(sum, -32768.0, 32767.0));
  }
}

}  // namespace orvy::media
