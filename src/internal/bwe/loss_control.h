// Loss-based control. Feedback counts are gathered into windows of at least 20 packets
// (and at least 500 ms unless 1000 packets come sooner); a window that lost more than
// 10 % cuts the target by half the loss fraction, at most once per round trip plus
// 300 ms; any other window raises it by 8 % a second. Local clock throughout.
#pragma once

#include <cstdint>

#include "internal/bwe/time.h"

namespace orvy::bwe {

class LossControl {
 public:
  static constexpr int64_t kMinWindowPackets = 20;
  static constexpr int64_t kFullWindowPackets = 1000;
  static constexpr Duration kMinWindow = std::chrono::milliseconds(500);
  static constexpr double kCutAbove = 0.1;
  static constexpr Duration kCutSpacing = std::chrono::milliseconds(300);  // plus the RTT
  static constexpr double kGrowth = 1.08;

  LossControl(double min, double max, double start) : min_(min), max_(max), target_(start) {}

  // One feedback's counts. delayTarget: rate control's target, which a cut starts from
  // when it is lower.
  void add(int64_t reported, int64_t lost, int64_t recovered, LocalTime now, Duration rtt,
           double delayTarget);
  // In rate control's start phase the loss target keeps up with it.
  void follow(double rateTarget);
  // Restarts at no less than bps with an empty window.
  void reset(double bps);

  void setTarget(double bps) { target_ = bps; }

  double min() const { return min_; }
  double max() const { return max_; }
  double target() const { return target_; }
  int64_t lost() const { return lost_; }
  int64_t total() const { return total_; }
  double lastLoss() const { return lastLoss_; }
  LocalTime lastAt() const { return lastAt_; }
  LocalTime lastDrop() const { return lastDrop_; }

 private:
  double min_;
  double max_;
  double target_;
  int64_t lost_ = 0;
  int64_t total_ = 0;
  LocalTime since_{};
  double lastLoss_ = 0;
  LocalTime lastAt_{};
  LocalTime lastDrop_{};
  LocalTime lastRise_{};
};

}  // namespace orvy::bwe
