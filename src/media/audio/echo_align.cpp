#include "media/audio/echo_align.h"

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
// that keeps the stamps' wander from moving the echo path. Each move, however slow, is a new
// path the filter takes seconds to learn again. The streams' stamps settle over their
// clocks' first window, most of a millisecond on a loaded machine while the samples of the
// two streams kept their distance; a real drift between two devices only goes one way, so
// the span follows it a millisecond later and then at its pace.
constexpr double kFollow = 96;
constexpr double kDeadZone = 48;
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
    if (++jumped_ >= kJumpsToReset) {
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
  ++read_;
  off_ += std::max(1.0 / static_cast<double>(read_), 0.01) * (measured - off_);

  double want = off_ + static_cast<double>(captured_) - kLead;
  double start = 0;
  double end = 0;
  if (read_ == 1 || !delayKnown || std::abs(want - (end_ + kEchoFrame)) > kFollow) {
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
