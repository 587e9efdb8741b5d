// The estimator's two time bases. Send times, round-trip times, loss windows and every
// control decision run on the sender's own clock (LocalTime); arrival times come from
// the receiver's clock as reported in feedback (ArrivalTime). The two clocks share no
// origin, so they are distinct types: subtracting or comparing one with the other does
// not compile. The one place they meet on purpose, the one-way delay, is OneWay().
//
// A LocalTime whose count is zero means "never" or "unset"; the local clock (the system
// clock, or a test clock that starts above zero) never reads zero. Arrival times have no
// such reserved value: the receiver's clock may well read zero, so whoever keeps an
// optional arrival time keeps a flag beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvy::bwe {

using Duration = std::chrono::nanoseconds;

struct LocalClock {
  using duration = Duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<LocalClock, Duration>;
  static constexpr bool is_steady = false;
};

struct ArrivalClock {
  using duration = Duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ArrivalClock, Duration>;
  static constexpr bool is_steady = false;
};

using LocalTime = LocalClock::time_point;
using ArrivalTime = ArrivalClock::time_point;

constexpr bool IsSet(LocalTime t) { return t.time_since_epoch().count() != 0; }

// The one-way delay of a packet: its arrival on the receiver's clock minus its send
// time on ours, offset by the unknown difference of the two clocks. Only differences
// between such values mean anything.
constexpr Duration OneWay(LocalTime sent, ArrivalTime arrival) {
  return arrival.time_since_epoch() - sent.time_since_epoch();
}

constexpr double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
constexpr double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A local time from the system clock: nanoseconds since the Unix epoch.
LocalTime SystemNow();

// The estimator's default clock: the system clock's reading at the first call, moved on
// by the steady clock since. Its values look like SystemNow's, but a wall-clock step
// (a time sync) moves none of the differences the estimator and its pacer take.
LocalTime MonotonicNow();

// A source of local time. The estimator and its pacer share one, so that every time they
// compare (a packet's queueing time, a snapshot's now) comes from the same clock.
using Clock = std::function<LocalTime()>;

}  // namespace orvy::bwe
