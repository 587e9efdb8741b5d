/*
 * Agent reports and datagram arrivals become one state here: the event methods make the moves that
 * need no waiting, and Tick makes those a clock decides. Nothing locks or reads a clock, so the
 * caller serialises the calls and passes times from one clock.
 */
#include "rtc/ice_watchdog.h"

namespace orvy::rtc {

void IceWatchdog::Arm(Time now) {
  // A repeated call keeps the first time, so it cannot push the connect deadline back.
  if (!armed_at_) armed_at_ = now;
}

void IceWatchdog::OnAgent(Agent agent, Time now) {
  if (final()) return;
  switch (agent) {
    case Agent::checking:
      if (state_ == IceState::fresh) state_ = IceState::checking;
      break;
    case Agent::connected:
      if (state_ == IceState::fresh || state_ == IceState::checking) {
        state_ = IceState::connected;
        // The silence rule counts from the moment the path works.
        if (last_inbound_ < now) last_inbound_ = now;
      }
      break;
    case Agent::failed:
      state_ = IceState::failed;
      break;
  }
}

void IceWatchdog::OnInbound(Time now) {
  if (last_inbound_ < now) last_inbound_ = now;
  if (state_ == IceState::disconnected) state_ = IceState::connected;
}

void IceWatchdog::Close() { state_ = IceState::closed; }

IceState IceWatchdog::Tick(Time now) {
  switch (state_) {
    case IceState::fresh:
    case IceState::checking:
      if (armed_at_ && now - *armed_at_ >= limits_.connect) state_ = IceState::failed;
      break;
    case IceState::connected:
      if (now - last_inbound_ >= limits_.silence) {
        state_ = IceState::disconnected;
        // Counted from the last datagram, not from this tick: last datagram at 10 s, tick at 16 s,
        // and with the default limits failure still falls at 40 s.
        quiet_since_ = last_inbound_ + limits_.silence;
      }
      // A tick that comes late may cover both steps at once.
      if (state_ == IceState::disconnected && now - quiet_since_ >= limits_.disconnected) {
        state_ = IceState::failed;
      }
      break;
    case IceState::disconnected:
      if (now - quiet_since_ >= limits_.disconnected) state_ = IceState::failed;
      break;
    case IceState::failed:
    case IceState::closed:
      break;
  }
  return state_;
}

}  // namespace orvy::rtc
