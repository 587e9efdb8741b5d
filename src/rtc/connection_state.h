// The peer connection's state, aggregated from its ICE and DTLS transports as the W3C
// WebRTC rules say (RTCPeerConnectionState), for the one bundled transport we use.
#pragma once

#include <string_view>

#include "rtc/dtls_transport.h"
#include "rtc/ice_state.h"

namespace orvy::rtc {

enum class PeerConnectionState { fresh, connecting, connected, disconnected, failed, closed };

constexpr std::string_view PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::fresh: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "unknown";
}

constexpr PeerConnectionState AggregateConnectionState(bool closed, IceState ice, DtlsState dtls) {
  using S = PeerConnectionState;
  if (closed) return S::closed;
  if (ice == IceState::failed || dtls == DtlsState::failed) return S::failed;
  if (ice == IceState::disconnected) return S::disconnected;
  bool ice_idle = ice == IceState::fresh || ice == IceState::closed;
  bool dtls_idle = dtls == DtlsState::fresh || dtls == DtlsState::closed;
  if (ice_idle && dtls_idle) return S::fresh;
  if (ice == IceState::fresh || ice == IceState::checking || dtls == DtlsState::fresh ||
      dtls == DtlsState::connecting) {
    return S::connecting;
  }
  return S::connected;
}

// The ICE connection state of the connection (RTCIceConnectionState).
constexpr IceState AggregateIceState(bool closed, IceState ice) { return closed ? IceState::closed : ice; }

}  // namespace orvy::rtc
