/*
 * Decides what follows the end of a socket: its kind, the status to show and the wait. Failure
 * waits on backoff_ and doubles it for the next call, while grace_until_ picks the status;
 * StartGrace resets both. RestartWait changes neither.
 */
#include "core/gateway_backoff.h"

#include <algorithm>

namespace orvy::core {

namespace {

using std::chrono::milliseconds;

milliseconds Below(const GatewayRand& rand, milliseconds n) {
  if (n.count() <= 0) return milliseconds(0);
  return rand(n);
}

}  // namespace

AfterSocket Classify(const SocketEnd& end) {
  if (end.restart) return AfterSocket::restart;
  const std::string text = end.error ? end.error->text() : std::string();
  if (text.find("invalid token") != std::string::npos) return AfterSocket::unauthorized;
  if (text.find("account incomplete") != std::string::npos) return AfterSocket::incomplete;
  return AfterSocket::retry;
}

void GatewayBackoff::StartGrace(GatewayClock::time_point now) {
  grace_until_ = now + kGrace;
  backoff_ = kFirst;
}

milliseconds GatewayBackoff::RestartWait(std::optional<GatewayClock::time_point> restart_at,
                                         GatewayClock::time_point now, const GatewayRand& rand) const {
  if (!restart_at) return milliseconds(1000) + Below(rand, milliseconds(2000));
  milliseconds left(0);
  // Rounded up so the wait never ends before the asked time; a time already past leaves only the
  // random part.
  if (*restart_at > now) left = std::chrono::ceil<milliseconds>(*restart_at - now);
  return left + Below(rand, milliseconds(500));
}

Retry GatewayBackoff::Failure(bool reached_ready, GatewayClock::time_point now, const GatewayRand& rand) {
  milliseconds d = backoff_;
  if (reached_ready) {
    grace_until_.reset();
    d = kFirst;
  }
  Retry r;
  r.status = grace_until_ && now < *grace_until_ ? "connecting" : "offline";
  // Repeated failures step d through 1, 2, 4, 8, 16 and 30 s; at 30 s the wait stays below 45 s.
  r.wait = d + Below(rand, d / 2);
  backoff_ = std::min(2 * d, kMost);
  return r;
}

}  // namespace orvy::core
