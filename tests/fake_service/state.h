// The fake service's shared state: routes, records and gateway sockets. No network
// code here; the Beast sessions and the public class both use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"
#include "fake_service/gateway_script.h"

namespace orvy::fake {

// Lock: mu guards every field but the posting ones, which post_mu guards. Handlers
// and hooks are called with neither held.
struct FakeService::State {
  struct RouteEntry {
    std::string method;
    std::string path;
    Handler handler;
    bool read_nothing = false;
    bool count_body = false;
  };

  explicit State(Options o) : options(std::move(o)) {}

  // The route for a request, or nothing.
  std::optional<RouteEntry> Match(const std::string& method, const std::string& path) const;
  void Record(Request r);
  void CountConnection();
  // Returns the socket's number.
  size_t AddGateway(std::shared_ptr<GatewayConn> conn);
  void RecordGatewayClose(size_t n, uint16_t code);
  void RecordGatewayMessage(std::string text);
  GatewayHooks Hooks() const;
  // Keeps a session that reads nothing alive until the service stops.
  void Park(std::shared_ptr<void> session);

  // Runs fn on the service thread; false (and fn dropped) once the service stopped.
  bool Post(std::function<void()> fn);
  // The same, after a delay.
  bool PostAfter(std::chrono::milliseconds delay, std::function<void()> fn);

  const Options options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<RouteEntry> routes;
  std::vector<Request> requests;
  size_t connections = 0;
  GatewayHooks hooks;
  std::vector<std::shared_ptr<GatewayConn>> gateways;
  std::vector<std::optional<uint16_t>> gateway_closes;  // one per gateway socket
  std::vector<std::string> gateway_messages;
  std::vector<std::shared_ptr<void>> parked;

  std::mutex post_mu;
  bool stopped = false;
  std::function<void(std::function<void()>)> post;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> post_after;
};

// The hooks that play a gateway script (gateway_script.cpp).
GatewayHooks ScriptHooks(GatewayScript script, std::weak_ptr<FakeService::State> state);

}  // namespace orvy::fake
