/*
 * Judges from packet timing whether the path's delay is rising. Each update adds a delay
 * difference to a running sum, smooths it, stores it in a ring and, once the ring is full, fits a
 * line. `detect` compares the scaled slope with a threshold, and `adapt` moves that threshold
 * afterwards, for the next call.
 */
#include "internal/bwe/trendline.h"

#include <algorithm>
#include <cmath>

namespace orvy::bwe {

std::string_view String(Usage u) {
  switch (u) {
    case Usage::overuse: return "overuse";
    case Usage::underuse: return "underuse";
    default: return "normal";
  }
}

std::optional<double> FitSlope(std::span<const TrendPoint> points) {
  if (points.empty()) return std::nullopt;
  double sx = 0, sy = 0;
  for (const TrendPoint& p : points) {
    sx += p.x;
    sy += p.y;
  }
  double mx = sx / static_cast<double>(points.size());
  double my = sy / static_cast<double>(points.size());
  double num = 0, den = 0;
  for (const TrendPoint& p : points) {
    num += (p.x - mx) * (p.y - my);
    den += (p.x - mx) * (p.x - mx);
  }
  // Points that all share one x, a single point included, have no slope.
  if (den == 0) return std::nullopt;
  return num / den;
}

Usage Trendline::update(Duration sendDelta, Duration arrivalDelta, ArrivalTime arrival) {
  deltas_ = std::min(deltas_ + 1, kMaxDeltas);
  if (pointCount_ == 0) firstArrival_ = arrival;
  accumulated_ += Millis(arrivalDelta - sendDelta);
  smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * accumulated_;

  // The ring overwrites its oldest point; the fit only sums, so the order within it does not
  // matter.
  points_[pointNext_] = TrendPoint{Millis(arrival - firstArrival_), smoothed_};
  pointNext_ = (pointNext_ + 1) % kWindow;
  pointCount_ = std::min(pointCount_ + 1, kWindow);

  double trend = prevTrend_;
  if (pointCount_ == kWindow) {
    if (auto slope = FitSlope(points_)) trend = *slope;
  }
  detect(sendDelta, arrival, trend);
  return verdict_;
}

void Trendline::detect(Duration sendDelta, ArrivalTime now, double trend) {
  if (deltas_ < 2) {
    verdict_ = Usage::normal;
    return;
  }
  double modified = kThresholdGain * std::min(deltas_, kMaxGainDeltas) * trend;
  prevModified_ = modified;
  if (modified > threshold_) {
    // The first delta over the threshold counts half: deltas of 20 ms add up to 10, then 30.
    overTime_ = overTime_ ? *overTime_ + sendDelta : sendDelta / 2;
    ++overCount_;
    // Until all three conditions hold, the previous verdict stands. `prevTrend_` is still the last
    // call's trend here, so it may be updated only below.
    if (*overTime_ > kOverTime && overCount_ > 1 && trend >= prevTrend_) {
      verdict_ = Usage::overuse;
      overTime_ = Duration::zero();
      overCount_ = 0;
    }
  } else {
    overTime_.reset();
    overCount_ = 0;
    verdict_ = modified < -threshold_ ? Usage::underuse : Usage::normal;
  }
  prevTrend_ = trend;
  adapt(modified, now);
}

void Trendline::adapt(double modified, ArrivalTime now) {
  if (!adapted_) {
    lastAdapt_ = now;
    adapted_ = true;
  }
  double m = std::fabs(modified);
  // A value far above the threshold moves nothing, but `lastAdapt_` still advances, so the skipped
  // time is not made up later.
  if (m <= threshold_ + kAdaptSkip) {
    double k = m < threshold_ ? kDown : kUp;
    // An arrival clock that steps back (a late report of an early packet) gives no
    // adaptation time rather than adaptation in the wrong direction.
    double dt = std::clamp(Millis(now - lastAdapt_), 0.0, kMaxAdaptMs);
    threshold_ += k * (m - threshold_) * dt;
    threshold_ = std::clamp(threshold_, kMinThreshold, kMaxThreshold);
  }
  lastAdapt_ = now;
}

}  // namespace orvy::bwe
