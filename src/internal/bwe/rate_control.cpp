/*
 * Steps a target bitrate up or down after each feedback. `update` turns the detector's verdict
 * into a state, lets `increase` or `decrease` move the target, then clamps it to the configured
 * range. A decrease ends in hold, so the next normal verdict starts growth again. Growth and
 * `timeToReduce` both measure from `lastChange_`.
 */
#include "internal/bwe/rate_control.h"

#include <algorithm>
#include <cmath>

namespace orvy::bwe {

std::string_view String(RateState s) {
  switch (s) {
    case RateState::increase: return "increase";
    case RateState::decrease: return "decrease";
    default: return "hold";
  }
}

namespace {

// Seconds since `since`, within [0, 1]: growth is per second, and a clock that steps
// back grows nothing.
double GrowthSeconds(LocalTime now, LocalTime since) {
  return std::clamp(Seconds(now - since), 0.0, 1.0);
}

}  // namespace

double RateControl::additiveRate() const {
  constexpr double kFps = 30;
  constexpr double kPacketBits = 1200 * 8;
  double bitsPerFrame = target_ / kFps;
  double packets = std::max(1.0, std::ceil(bitsPerFrame / kPacketBits));
  // At 1 Mbit/s a frame has 33333 bits, split into 4 packets of 8333; with a 200 ms round trip the
  // result is 8333 / 0.3, about 27800.
  double packetBits = bitsPerFrame / packets;
  double response = Seconds(rtt_ + kResponseExtra);
  return std::max(4000.0, packetBits / response);
}

void RateControl::update(Usage usage, LocalTime now, double acked, double media) {
  if (!IsSet(lastChange_)) lastChange_ = now;
  switch (usage) {
    case Usage::overuse: state_ = RateState::decrease; break;
    case Usage::underuse: state_ = RateState::hold; break;
    default:
      if (state_ == RateState::hold) {
        state_ = RateState::increase;
        // Time spent holding earns no growth, so the measured interval restarts here.
        lastChange_ = now;
      }
      break;
  }
  if (media > link_.upper(now)) link_.reset();
  if (starting_ && now > startUntil_) starting_ = false;

  if (state_ == RateState::increase) {
    increase(now, acked);
  } else if (state_ == RateState::decrease) {
    decrease(now, acked);
  }
  target_ = std::clamp(target_, min_, max_);
}

void RateControl::increase(LocalTime now, double acked) {
  double cap = 1.5 * acked + 10000;
  // A target at or above the cap is not pulled down, it just stops growing. 200000 acknowledged
  // gives a cap of 310000.
  if (acked > 0 && target_ < cap) {
    double e = GrowthSeconds(now, lastChange_);
    double next;
    if (!link_.known() || starting_) {
      double f = starting_ ? kStartGrowth : kGrowth;
      next = std::max(std::pow(f, e) * target_, target_ + 1000);
    } else {
      next = target_ + additiveRate() * e;
    }
    target_ = std::min(next, cap);
  }
  lastChange_ = now;
}

void RateControl::decrease(LocalTime now, double acked) {
  if (acked <= 0) {
    state_ = RateState::hold;
    return;
  }
  double next = kBeta * acked;
  // When less than half the target was acknowledged, the cut is limited to 15 %: target 1000000
  // and acknowledged 400000 give 850000, not 340000.
  if (acked < target_ / 2) next = std::max(kBeta * acked, kBeta * target_);
  if (next > target_ && link_.known()) next = kBeta * link_.lower();
  if (next < target_) target_ = next;
  // Must come before the update, so that a rate below the known range is learned into an emptied
  // estimate.
  if (acked < link_.lower()) link_.reset();
  link_.update(acked, now);
  starting_ = false;
  state_ = RateState::hold;
  lastChange_ = now;
}

void RateControl::reset(double bps, LocalTime now) {
  target_ = std::min(std::max(target_, bps), max_);
  state_ = RateState::increase;
  link_.reset();
  lastChange_ = now;
  starting_ = true;
  startUntil_ = now + kStartPhase;
}

void RateControl::stale(LocalTime now, double current) {
  target_ = std::max(kStaleCut * current, min_);
  state_ = RateState::hold;
  starting_ = false;
  lastChange_ = now;
}

bool RateControl::timeToReduce(LocalTime now) const {
  return now - lastChange_ >= std::clamp(rtt_, kMinReduceWait, kMaxReduceWait);
}

}  // namespace orvy::bwe
