// The ICE transport's state, named as the WebRTC standard names RTCIceConnectionState.
#pragma once

#include <string_view>

namespace orvy::rtc {

enum class IceState { fresh, checking, connected, disconnected, failed, closed };

constexpr std::string_view IceStateName(IceState s) {
  switch (s) {
    case IceState::fresh: return "new";
    case IceState::checking: return "checking";
    case IceState::connected: return "connected";
    case IceState::disconnected: return "disconnected";
    case IceState::failed: return "failed";
    case IceState::closed: return "closed";
  }
  return "unknown";
}

}  // namespace orvy::rtc
