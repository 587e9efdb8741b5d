// The learned uplink ceiling. Some uplinks overflow at a hard rate (a capped upload or
// a policer) with little delay warning. Two overflow events 10 s to 180 s apart whose
// carried rates agree within 25 % teach a ceiling (the smaller rate); the target is
// then held under 90 % of it. From time to time a test steps above it (97 %, 103 %,
// 109 %, each held for 2 s): a step that fails keeps the ceiling (raised to the last
// level held above 100 %) and doubles the wait before the next test, up to 2 minutes;
// holding 109 % forgets the ceiling, after which none is learned again for a quiet
// period of 2, 4, 8, at most 16 minutes. Local clock throughout.
#pragma once

#include <limits>

#include "internal/bwe/time.h"

namespace orvy::bwe {

class Ceiling {
 public:
  static constexpr double kHoldLevel = 0.9;
  static constexpr double kFirstLevel = 0.97;
  static constexpr double kLevelStep = 0.06;
  static constexpr double kLastLevel = 1.08;  // a step held at or above this forgets the ceiling
  static constexpr double kAboveMark = 0.909;
  static constexpr double kAgree = 1.25;
  static constexpr double kConfirm = 1.15;  // also: an acked-rate fall of more than this ignores an event
  static constexpr Duration kEventSpan = std::chrono::seconds(1);
  static constexpr Duration kMinApart = std::chrono::seconds(10);
  static constexpr Duration kMaxApart = std::chrono::seconds(180);
  static constexpr Duration kFirstWait = std::chrono::seconds(15);
  static constexpr Duration kMaxWait = std::chrono::seconds(120);
  static constexpr Duration kStepHold = std::chrono::seconds(2);
  static constexpr Duration kTestQueue = std::chrono::milliseconds(15);
  static constexpr Duration kTestQueueFor = std::chrono::milliseconds(150);
  static constexpr Duration kMinQuiet = std::chrono::seconds(120);
  static constexpr Duration kMaxQuiet = std::chrono::seconds(960);

  bool known() const { return bps_ > 0; }
  double bps() const { return bps_; }
  double level() const { return level_; }
  // The rate allowed now: the ceiling times its level; infinite when none is known.
  double cap() const { return known() ? bps_ * level_ : std::numeric_limits<double>::infinity(); }
  bool testing() const { return testing_; }
  Duration wait() const { return wait_; }
  LocalTime next() const { return next_; }
  double candidate() const { return cand_; }
  LocalTime quiet() const { return quiet_; }
  Duration quietFor() const { return quietFor_; }

  // An overflow report: the rate the uplink carried just before it, and the highest
  // acknowledged rate seen 1 to 3 s earlier.
  void overflow(LocalTime now, double carried, double before);
  // After every feedback: starts, steps, fails or passes a test. target: the smaller
  // of rate control's and loss control's targets, before the cap.
  void update(LocalTime now, Duration queue, LocalTime lastOveruse, Duration rtt, double acked,
              double target);
  // Ends a running test (or none); the next one starts `wait` from now.
  void endTest(LocalTime now);
  // The path carries more than the ceiling: forget it, and learn none for a while.
  void forget(LocalTime now);
  // Forget everything, the quiet period included (a reset of the estimator).
  void clear() { *this = Ceiling{}; }

 private:
  void fail(LocalTime now);
  void dropCandidate();

  double bps_ = 0;
  double level_ = kHoldLevel;
  Duration wait_{};
  LocalTime next_{};
  double event_ = 0;
  double cand_ = 0;
  LocalTime eventAt_{};
  LocalTime candAt_{};
  bool missed_ = false;
  bool fell_ = false;
  bool testing_ = false;
  LocalTime above_{};
  LocalTime stepAt_{};
  Duration held_{};
  LocalTime heldAt_{};
  LocalTime queueSince_{};
  double passed_ = 0;
  LocalTime quiet_{};
  Duration quietFor_{};
};

}  // namespace orvy::bwe
