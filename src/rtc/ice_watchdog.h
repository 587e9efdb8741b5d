// The liveness watchdog of an ICE transport. The ICE agent says when a path works and
// when checks fail for good, but never that a working path went quiet; media and RTCP
// flow all the time in a call, so silence is the sign. Pure: time is passed in.
//
//   connected --5 s without an inbound datagram--> disconnected
//   disconnected --inbound datagram--> connected
//   disconnected --25 s more--> failed
//   armed (the answer is out) and not yet connected after 30 s --> failed
//   the agent's own failure --> failed
// failed and closed are final.
#pragma once

#include <chrono>
#include <optional>

#include "rtc/ice_state.h"

namespace orvy::rtc {

class IceWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  struct Limits {
    std::chrono::milliseconds silence{5000};        // connected -> disconnected
    std::chrono::milliseconds disconnected{25000};  // disconnected -> failed
    std::chrono::milliseconds connect{30000};       // armed, never connected -> failed
  };

  // What the ICE agent reports.
  enum class Agent { checking, connected, failed };

  IceWatchdog() = default;
  explicit IceWatchdog(Limits limits) : limits_(limits) {}

  void Arm(Time now);
  void OnAgent(Agent agent, Time now);
  void OnInbound(Time now);
  void Close();
  // Applies the time rules; returns the state.
  IceState Tick(Time now);
  IceState state() const { return state_; }

 private:
  bool final() const { return state_ == IceState::failed || state_ == IceState::closed; }

  Limits limits_;
  IceState state_ = IceState::fresh;
  std::optional<Time> armed_at_;
  Time last_inbound_{};
  Time quiet_since_{};  // when disconnected began: the last inbound datagram + silence
};

}  // namespace orvy::rtc
