// The delay-trend over-use detector. Each pair of packet groups adds how much later the
// second group arrived than its send spacing predicts; the running sum, smoothed, is the
// queueing delay curve, and the slope of its least-squares line over the last 20 points
// says whether the queue grows. The slope, scaled by the number of samples, is compared
// with a threshold that adapts to the recent slopes, so that steady noise does not count
// as over-use. Driven entirely by the receiver's arrival clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/bwe/time.h"
#include "internal/bwe/usage.h"

namespace orvy::bwe {

struct TrendPoint {
  double x = 0;  // ms since the first arrival
  double y = 0;  // smoothed accumulated delay, ms
};

// The least-squares slope of y over x; none when every x is the same (or no points).
std::optional<double> FitSlope(std::span<const TrendPoint> points);

class Trendline {
 public:
  static constexpr int kWindow = 20;
  static constexpr int kMaxDeltas = 1000;
  static constexpr double kSmoothing = 0.9;
  static constexpr double kThresholdGain = 4;
  static constexpr int kMaxGainDeltas = 60;
  static constexpr Duration kOverTime = std::chrono::milliseconds(10);
  static constexpr double kMinThreshold = 6;
  static constexpr double kMaxThreshold = 600;
  static constexpr double kAdaptSkip = 15;  // ms above the threshold that do not adapt it
  static constexpr double kUp = 0.0087;
  static constexpr double kDown = 0.039;
  static constexpr double kMaxAdaptMs = 100;

  explicit Trendline(double threshold = 12.5) : threshold_(threshold) {}

  // One pair of groups: the send and arrival deltas and the arrival time of the packet
  // that closed the pair. Returns the verdict.
  Usage update(Duration sendDelta, Duration arrivalDelta, ArrivalTime arrival);

  Usage verdict() const { return verdict_; }
  double threshold() const { return threshold_; }
  double modified() const { return prevModified_; }
  double trend() const { return prevTrend_; }
  int deltas() const { return deltas_; }

 private:
  void detect(Duration sendDelta, ArrivalTime now, double trend);
  void adapt(double modified, ArrivalTime now);

  int deltas_ = 0;
  ArrivalTime firstArrival_{};
  double accumulated_ = 0;
  double smoothed_ = 0;
  // The last kWindow points, as a ring; the fit does not depend on their order.
  std::array<TrendPoint, kWindow> points_{};
  int pointCount_ = 0;
  int pointNext_ = 0;
  double prevTrend_ = 0;
  double threshold_;
  ArrivalTime lastAdapt_{};
  bool adapted_ = false;
  std::optional<Duration> overTime_;  // none: not above the threshold
  int overCount_ = 0;
  double prevModified_ = 0;
  Usage verdict_ = Usage::normal;
};

}  // namespace orvy::bwe
