#include "media/audio/echo_cancel.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"

namespace orvy::media {

namespace {

constexpr int kEchoRate = 48000;
constexpr int kLoudHold = 25;  // 500 ms
constexpr double kSilentDB = -70;
constexpr double kLouder = 1.26;  // about 1 dB
constexpr int kRamp = 240;

double PowerDB(double meanSquare) { return 10 * std::log10(std::max(meanSquare, 1e-12) / 1073741824.0); }

double MeanSquare(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : sum / static_cast<double>(s.size());
}

}  // namespace

void Quantile::track(double value, double up, double down) {
  if (!known) {
    db = value;
    known = true;
  } else if (value > db) {
    db += up;
  } else {
    db -= down;
  }
}

EchoCanceller::EchoCanceller(std::shared_ptr<const EchoRef> ref)
    : ref_(std::move(ref)), restarts_(ref_->restarts()), align_(ref_) {
  // Made with the canceller, off the capture thread: its state is most of a megabyte.
  if (auto made = speexdsp::EchoCanceller::New(kEchoFrame, kFilterLength, kEchoRate)) {
    filter_ = std::move(*made);
  } else {
    LogLine("media: no echo filter: " + made.error().text());
  }
  reset();
}

void EchoCanceller::reset() {
  align_.reset();
  history_.fill(0);
  n_ = 0;
  delay_.reset();  // in place: a new finder would allocate on the capture thread
  at_ = -1;
  loud_ = 0;
  held_ = 0;
  heard_ = {};
  left_ = {};
  gain_ = 1;
  ++resets_;
}

int16_t EchoCanceller::history(int64_t pos) const {
  if (pos < 0 || pos >= n_ || pos < n_ - kHistory) return 0;
  return history_[static_cast<size_t>(pos % kHistory)];
}

EchoLevels EchoCanceller::process(std::span<int16_t> frame, TimePoint now) {
  if (frame.size() != static_cast<size_t>(kEchoFrame)) return {};
  if (uint64_t r = ref_->restarts(); r != restarts_) {
    restarts_ = r;
    reset();
  }
  if (align_.lineUp(now, at_ >= 0, played_)) {
    // The alignment started itself over after ten clock jumps in a row; the rest follows,
    // and the frame it just aligned becomes the first of the new history.
    std::array<int16_t, kEchoFrame> keep = played_;
    EchoAlign kept = align_;
    reset();
    align_ = kept;
    played_ = keep;
  }
  for (int i = 0; i < kEchoFrame; ++i) history_[static_cast<size_t>((n_ + i) % kHistory)] = played_[static_cast<size_t>(i)];
  n_ += kEchoFrame;

  int lag = delay_.frame(frame, played_);
  if (lag < 0) {
    at_ = -1;
    return {};
  }
  if (!filter_) return {};
  if (at_ < 0 || std::abs(lag - at_) > kMoveReset) {
    filter_->Reset();
    at_ = lag;
    heard_ = {};
    left_ = {};
  }

  // The filter is fed a little ahead of the echo so it can model the path's first taps.
  const int lead = std::min(at_, kMaxLead);
  const int64_t base = n_ - kEchoFrame;
  double played = 0;
  for (int i = 0; i < kEchoFrame; ++i) {
    far_[static_cast<size_t>(i)] = history(base + i - (at_ - lead));
    double p = history(base + i - at_);
    played += p * p;
  }
  played /= kEchoFrame;
  std::copy(frame.begin(), frame.end(), captured_.begin());
  if (!filter_->Cancel(captured_, far_, out_)) return {};

  if (played >= loud_) {
    loud_ = played;
    held_ = kLoudHold;
  } else if (held_ > 0) {
    --held_;
  } else {
    loud_ *= std::pow(10.0, -0.1);
  }
  const double e = PowerDB(loud_);
  if (e < kSilentDB) {
    std::copy(out_.begin(), out_.end(), frame.begin());
    gain_ = 1;
    return {};
  }

  const double m = MeanSquare(captured_);
  double r = MeanSquare(out_);
  if (r > kLouder * m) {
    out_ = captured_;
    r = m;
  }
  heard_.track(PowerDB(m) - e, 0.05, 0.45);
  if (PowerDB(r) <= PowerDB(m) - 6) left_.track(PowerDB(r) - e, 0.45, 0.05);

  const double echo = e + heard_.db + 6;
  const double residual = left_.known ? std::min(echo, e + left_.db) : echo;
  double g = std::sqrt(std::max(1 - std::pow(10.0, (residual - 6) / 10) * 1073741824.0 / std::max(r, 1e-9), 0.01));
  g = std::max(g, gain_ * std::pow(10.0, -0.15));

  for (int j = 0; j < kEchoFrame; ++j) {
    double gj = j < kRamp ? gain_ + (j + 1) * (g - gain_) / kRamp : g;
    double v = out_[static_cast<size_t>(j)] * gj;
    frame[static_cast<size_t>(j)] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  gain_ = g;
  return {echo, residual + 20 * std::log10(g)};
}

}  // namespace orvy::media
