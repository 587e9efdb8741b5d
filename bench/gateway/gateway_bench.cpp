// gateway_bench: latency of a burst of gateway frames, the shape of a voice join: the
// client asks to join, the service answers at once, and the voice-frame hook answers
// that with a run of "VOICE_ICE" candidates sent back to back through GatewaySend, to
// the fake service's gateway on 127.0.0.1. The time runs from the first send until the service has read
// the burst's last frame.
//   gateway_bench [--bursts N] [--frames F]
// Prints the median, the 90th percentile and the worst burst.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/core_test_access.h"
#include "core/json.h"
#include "fake_service/fake_service.h"
#include "fake_service/gateway_script.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvy::core::Json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int bursts = 40;
  int frames = 6;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bursts" && i + 1 < argc) {
      bursts = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--frames" && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--bursts N] [--frames F]\n", argv[0]);
      return 2;
    }
  }

  orvy::fake::FakeService svc;
  // A service that answers at once, as a real one does: READY to the IDENTIFY, the
  // voice server to a join.
  orvy::fake::GatewayHooks hooks;
  hooks.on_message = [](const std::shared_ptr<orvy::fake::GatewayConn>& conn, const std::string& text) {
    if (text.find("\"IDENTIFY\"") != std::string::npos) conn->Send(R"({"t":"READY","d":{}})");
    if (text.find("\"VOICE_JOIN\"") != std::string::npos) conn->Send(R"({"t":"VOICE_SERVER","d":{}})");
  };
  svc.SetGatewayHooks(hooks);
  orvy::core::Core core({});
  orvy::core::CoreTestAccess::SetSession(core, svc.url(), "bench");
  core.StartGateway();
  for (int i = 0; i < 500 && !core.GatewayReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!core.GatewayReady()) {
    std::fprintf(stderr, "the gateway did not come up\n");
    return 1;
  }

  const Json candidate = {{"candidate", "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0"},
                          {"sdp_mid", "0"},
                          {"sdp_mline_index", 0}};
  // As in a voice join: a frame from the service, and the voice engine's hook answering
  // it on the gateway's thread with a burst of candidates.
  std::atomic<int64_t> start_ns{0};
  std::atomic<bool> failed{false};
  core.SetVoiceFrameHook([&](const std::string&, const Json&) {
    start_ns = Clock::now().time_since_epoch().count();
    for (int f = 0; f < frames; ++f) {
      if (!core.GatewaySend("VOICE_ICE", candidate).ok()) failed = true;
    }
  });
  size_t received = 1;  // the IDENTIFY
  std::vector<double> took;
  for (int b = 0; b < bursts; ++b) {
    // Let the connection settle between bursts, as between two joins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!core.GatewaySend("VOICE_JOIN", Json{{"channel_id", "1"}}).ok()) return 1;
    received += 1 + static_cast<size_t>(frames);
    if (!svc.WaitForGatewayMessage(received - 1, std::chrono::seconds(10)) || failed) {
      std::fprintf(stderr, "the burst did not arrive\n");
      return 1;
    }
    took.push_back(Ms(Clock::now() - Clock::time_point(Clock::duration(start_ns.load()))));
  }
  if (took.empty()) return 1;
  std::sort(took.begin(), took.end());
  auto at = [&](double q) { return took[std::min(took.size() - 1, static_cast<size_t>(q * took.size()))]; };
  std::printf("gateway burst of %d frames, Core to the fake service on 127.0.0.1 (%d bursts)\n", frames, bursts);
  std::printf("  last frame arrives after  median %7.3f ms  p90 %7.3f ms  worst %7.3f ms\n", at(0.5), at(0.9),
              took.back());
  return 0;
}
