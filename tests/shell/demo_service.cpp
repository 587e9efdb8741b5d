// orvy-demo-service: the fake chat service with a demo account, for scripts/run. It signs in
// "demo" (password "demo-password") and "duo" (password "duo-password", then the code 123456),
// answers a gateway that identifies with a live token with READY and a few frames, and prints
// one line per request so that a script can follow what the client does.
//   orvy-demo-service            prints "fake chat service on http://127.0.0.1:PORT" first
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"

using namespace orvy::fake;
using nlohmann::json;

namespace {

std::string Frame(const std::string& type, json data) { return json{{"t", type}, {"d", std::move(data)}}.dump(); }

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  FakeService service;
  SignInRoutes routes(service);
  routes.Configure([&](SignInRoutes::Config& c) { c.passkey_rp_id = "127.0.0.1"; });
  routes.AddAccount("demo", "demo-password");
  routes.AddAccount("duo", "duo-password", /*second_step=*/true);

  std::mutex mu;  // guards live
  std::set<std::shared_ptr<GatewayConn>> live;
  GatewayHooks hooks;
  hooks.on_message = [&](const std::shared_ptr<GatewayConn>& conn, const std::string& text) {
    json frame = json::parse(text, nullptr, false);
    if (!frame.is_object() || frame.value("t", "") != "IDENTIFY") return;
    std::string token = frame["d"].is_object() ? frame["d"].value("token", "") : "";
    std::vector<std::string> issued = routes.Tokens(), ended = routes.EndedTokens();
    bool ok = std::find(issued.begin(), issued.end(), token) != issued.end() &&
              std::find(ended.begin(), ended.end(), token) == ended.end();
    if (!ok) return conn->Close(4004, "invalid token");
    std::printf("gateway: identified\n");
    std::fflush(stdout);
    conn->Send(Frame("READY", {{"user", {{"id", "1001"}, {"username", token.substr(4, token.rfind('-') - 4)}}},
                               {"guilds", json::array({{{"id", "2001"}, {"name", "Demo crew"}}})},
                               {"desktop_release", "0.9.6"}}));
    std::lock_guard lock(mu);
    live.insert(conn);
  };
  hooks.on_end = [&](const std::shared_ptr<GatewayConn>& conn) {
    std::lock_guard lock(mu);
    live.erase(conn);
  };
  service.SetGatewayHooks(hooks);

  std::printf("fake chat service on %s\n", service.url().c_str());
  std::printf("  accounts: demo / demo-password; duo / duo-password, then the code %s\n",
              SignInRoutes::kSecondStepCode);
  std::fflush(stdout);

  // The request log and a little life on the gateway, until a signal comes.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    size_t seen = 0;
    int tick = 0;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<Request> requests = service.Requests();
      for (; seen < requests.size(); ++seen) std::printf("%s %s\n", requests[seen].method.c_str(), requests[seen].path().c_str());
      std::fflush(stdout);
      if (++tick % 50 != 0) continue;
      std::lock_guard lock(mu);
      for (const auto& conn : live) {
        conn->Send(Frame("TYPING_START", {{"channel_id", "3001"}, {"user_id", "1002"}}));
        conn->Send(Frame("MESSAGE_CREATE", {{"id", std::to_string(4000 + tick / 50)},
                                            {"channel_id", "3001"},
                                            {"author", {{"id", "1002"}, {"username", "orla"}}},
                                            {"content", "hello from the demo service (" + std::to_string(tick / 50) + ")"}}));
      }
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  done = true;
  ticker.join();
  return 0;
}
