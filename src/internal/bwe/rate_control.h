// Delay-based rate control: additive increase, multiplicative decrease, steered by the
// over-use detector's verdict and bounded by what the receiver acknowledged. The target
// grows by 8 % a second while the link's capacity is unknown (50 % in the start phase
// after a reset), by about one packet per response time once it is known, and drops to
// 85 % of the acknowledged rate on over-use, learning the link's capacity there.
// Every time is on the local clock.
#pragma once

#include <string_view>

#include "internal/bwe/link_capacity.h"
#include "internal/bwe/time.h"
#include "internal/bwe/usage.h"

namespace orvy::bwe {

enum class RateState : int { hold = 0, increase = 1, decrease = 2 };

// "hold", "increase" or "decrease"; any other value reads "hold".
std::string_view String(RateState s);

class RateControl {
 public:
  static constexpr double kStartGrowth = 1.5;   // per second, in the start phase
  static constexpr double kGrowth = 1.08;       // per second, link unknown
  static constexpr double kBeta = 0.85;
  static constexpr double kStaleCut = 0.8;
  static constexpr Duration kStartPhase = std::chrono::seconds(8);
  static constexpr Duration kResponseExtra = std::chrono::milliseconds(100);
  static constexpr Duration kMinReduceWait = std::chrono::milliseconds(10);
  static constexpr Duration kMaxReduceWait = std::chrono::milliseconds(200);

  RateControl(double min, double max, double start)
      : min_(min), max_(max), target_(start) {}

  // One control step after a feedback that reported at least one packet received.
  // acked: the acknowledged rate of every packet; media: that of packets of no probe.
  void update(Usage usage, LocalTime now, double acked, double media);
  // Restarts at no less than bps, with a start phase and the link forgotten.
  void reset(double bps, LocalTime now);
  // Feedback stopped: 80 % of the estimator's current target, and hold.
  void stale(LocalTime now, double current);
  // At least the round-trip time (within 10 to 200 ms) since the last change.
  bool timeToReduce(LocalTime now) const;

  void setRtt(Duration rtt) { rtt_ = rtt; }
  // For the ceiling and probes, which move the target from outside a step.
  void setTarget(double bps) { target_ = bps; }

  double min() const { return min_; }
  double max() const { return max_; }
  double target() const { return target_; }
  RateState state() const { return state_; }
  bool starting() const { return starting_; }
  LocalTime lastChange() const { return lastChange_; }
  Duration rtt() const { return rtt_; }
  const LinkCapacity& link() const { return link_; }
  LinkCapacity& link() { return link_; }

  // The increase per second once the link is known: one average packet per response
  // time (round trip + 100 ms), at least 4000 bits per second per second.
  double additiveRate() const;

 private:
  void increase(LocalTime now, double acked);
  void decrease(LocalTime now, double acked);

  double min_;
  double max_;
  double target_;
  RateState state_ = RateState::increase;
  LinkCapacity link_;
  LocalTime lastChange_{};
  Duration rtt_ = std::chrono::milliseconds(200);
  bool starting_ = false;
  LocalTime startUntil_{};
};

}  // namespace orvy::bwe
