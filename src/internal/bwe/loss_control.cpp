/*
 * Counts collect until a window is full, then its loss fraction either cuts or raises the target
 * and a new window begins. A lossy window that comes too soon after a cut changes nothing but is
 * still used up.
 */
#include "internal/bwe/loss_control.h"

#include <algorithm>
#include <cmath>

namespace orvy::bwe {

void LossControl::add(int64_t reported, int64_t lost, int64_t recovered, LocalTime now,
                      Duration rtt, double delayTarget) {
  if (!IsSet(since_)) since_ = now;
  total_ += reported;
  // Recovered packets may have been counted lost in an earlier window, so the sum is held at 0.
  lost_ = std::max<int64_t>(lost_ + lost - recovered, 0);
  if (total_ < kMinWindowPackets) return;
  if (now - since_ < kMinWindow && total_ < kFullWindowPackets) return;

  double f = static_cast<double>(lost_) / static_cast<double>(total_);
  lost_ = total_ = 0;
  since_ = now;
  lastLoss_ = f;
  lastAt_ = now;

  if (f > kCutAbove) {
    if (!IsSet(lastDrop_) || now - lastDrop_ >= rtt + kCutSpacing) {
      // With 20 % loss, a target of 1 Mbps and a delay target of 800 kbps, the result is 720 kbps.
      target_ = (1 - f / 2) * std::min(target_, delayTarget);
      lastDrop_ = now;
    }
  } else {
    if (!IsSet(lastRise_)) lastRise_ = now;
    double e = std::clamp(Seconds(now - lastRise_), 0.0, 1.0);
    target_ = std::max(std::pow(kGrowth, e) * target_, target_ + 1000);
  }
  // Also set after a lossy window, so growth is timed from the latest window and not from the last
  // rise.
  lastRise_ = now;
  target_ = std::clamp(target_, min_, max_);
}

void LossControl::follow(double rateTarget) { target_ = std::max(target_, std::min(rateTarget, max_)); }

void LossControl::reset(double bps) {
  target_ = std::min(std::max(target_, bps), max_);
  lost_ = total_ = 0;
  since_ = LocalTime{};
}

}  // namespace orvy::bwe
