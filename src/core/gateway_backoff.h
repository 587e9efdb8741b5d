// What the gateway loop does after a socket ended: the back-off between failed
// attempts, the grace period after a restart request (failures show "connecting"
// instead of "offline") and the waits. Pure: time and randomness are passed in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace orvy::core {

using GatewayClock = std::chrono::steady_clock;
// Uniform random duration in [0, n); only asked for positive n.
using GatewayRand = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;

// How one socket ended.
struct SocketEnd {
  std::optional<Error> error;
  bool ready = false;    // it received its READY
  bool restart = false;  // the service asked for a restart (RECONNECT, or close 1012)
  std::optional<GatewayClock::time_point> restart_at;  // from RECONNECT's "after_ms"
};

enum class AfterSocket {
  restart,       // the service asked for it
  unauthorized,  // "invalid token": the loop ends
  incomplete,    // "account incomplete": the loop ends
  retry,         // any other failure
};

AfterSocket Classify(const SocketEnd& end);

struct Retry {
  std::string status;  // "connecting" or "offline"
  std::chrono::milliseconds wait;
};

class GatewayBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kMost{30000};
  static constexpr std::chrono::milliseconds kGrace{90000};

  // A restart request: the grace period runs from now, and the back-off starts over.
  void StartGrace(GatewayClock::time_point now);
  // The wait before the attempt after a restart request: until the asked time plus
  // below 500 ms, or, with no time asked, 1 s plus below 2 s.
  std::chrono::milliseconds RestartWait(std::optional<GatewayClock::time_point> restart_at,
                                        GatewayClock::time_point now, const GatewayRand& rand) const;
  // A failed socket: the status to show and the wait; a socket that had reached READY
  // clears the grace period and retries after 1 s.
  Retry Failure(bool reached_ready, GatewayClock::time_point now, const GatewayRand& rand);

 private:
  std::chrono::milliseconds backoff_ = kFirst;
  std::optional<GatewayClock::time_point> grace_until_;
};

}  // namespace orvy::core
