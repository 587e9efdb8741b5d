// The engine's signalling through a real Core and the fake chat service's gateway: the
// in-process media server sits behind the service's socket, so every "VOICE_" frame goes
// over a WebSocket both ways, and the gateway's READY and its loss reach the engine the
// way the shell wires them.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "gateway_relay.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;

class GatewayCall : public CallTest {
 protected:
  GatewayCall() {
    rig.before_send = nullptr;
    server = std::make_unique<MediaServer>(loop, VoiceSections(),
                                           [this](const std::string& op, const Json& v) { relay.Send(op, v); });
    core = std::make_unique<core::Core>(core::CoreOptions{.emit = [](const std::string&, const Json&) {}});
    relay.Wire(*core, rig.engine);
    core::Core* c = core.get();
    rig.gateway = [c](const std::string& op, const Json& value) { return c->GatewaySend(op, value); };
    core->StartGateway();
  }
  ~GatewayCall() override {
    core->StopGateway();
    rig.engine->teardown();
    rig.engine->Close();
    server->Stop();
    core.reset();
  }

  // The "VOICE_" operations the service received, in order.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (const std::string& text : svc.GatewayMessages()) {
      std::string t = Json::parse(text).value("t", "");
      if (t.starts_with("VOICE_") && t != "VOICE_ICE" && t != "VOICE_STATE") out.push_back(t);
    }
    return out;
  }
  // The "VOICE_JOIN"s the service received on its n-th socket (0-based).
  size_t JoinsOnSocket(size_t n) {
    size_t socket = 0, joins = 0;
    bool any = false;
    for (const std::string& text : svc.GatewayMessages()) {
      std::string t = Json::parse(text).value("t", "");
      if (t == "IDENTIFY") socket = any ? socket + 1 : 0, any = true;
      if (t == "VOICE_JOIN" && socket == n) ++joins;
    }
    return joins;
  }
  bool Rejoining() {
    std::lock_guard lock(rig.engine->mu());
    return rig.engine->fields().rejoining;
  }
  GatewayRelay relay{[this](const std::string& op, const Json& value) { server->OnSend(op, value); }};
  fake::FakeService& svc = relay.svc;
  std::unique_ptr<core::Core> core;
};

TEST_F(GatewayCall, AJoinIsOfferedAnsweredAndConnected) {
  ASSERT_TRUE(WaitUntil([&] { return core->GatewayReady(); }));
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"VOICE_JOIN", "VOICE_ANSWER"}));
  EXPECT_GT(rig.journal.Count("send VOICE_ICE"), 0u);
}

// A rejoin whose offer is held while the client's socket goes: nothing is sent until the
// next READY, which brings a fresh connection and "VOICE_JOIN" at once; the call resumes.
TEST_F(GatewayCall, ARejoinWaitsForTheNextReady) {
  ASSERT_TRUE(WaitUntil([&] { return core->GatewayReady(); }));
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  server->auto_offer = false;
  server->Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_JOIN", 2));
  std::shared_ptr<rtc::PeerConnection> held = Pc();

  relay.Drop();
  ASSERT_TRUE(WaitUntil([&] { return !core->GatewayReady(); }));
  rig.clock->Advance(5s);  // the retries find no gateway
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), 2u);
  EXPECT_EQ(Pc(), held);

  server->auto_offer = true;
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_JOIN", 3));
  EXPECT_NE(Pc(), held);
  ASSERT_TRUE(WaitUntil([&] { return !Rejoining() && Connected(); }));
  EXPECT_EQ(rig.engine->Channel(), "c1");
  EXPECT_EQ(rig.journal.Count("audio.PlayChime"), 1u);  // the first join's
}

// The service asks the gateway to restart: the call rejoins its room on a new connection.
TEST_F(GatewayCall, AGatewayRestartRejoinsTheRoom) {
  ASSERT_TRUE(WaitUntil([&] { return core->GatewayReady(); }));
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  std::shared_ptr<rtc::PeerConnection> first = Pc();
  // The server offers only on the join of the new socket: the one the restart's rejoin
  // tries on the old socket may or may not make it out before it closes.
  server->auto_offer = false;
  std::shared_ptr<fake::GatewayConn> conn = relay.conn();
  conn->Send(R"({"t":"RECONNECT","d":{"after_ms":0}})");
  conn->Close(1000);
  ASSERT_TRUE(WaitUntil([&] { return JoinsOnSocket(1) == 1; }));
  EXPECT_TRUE(Rejoining());
  EXPECT_NE(Pc(), first);
  server->Offer(2);
  ASSERT_TRUE(WaitUntil([&] { return !Rejoining() && Connected(); }));
  EXPECT_EQ(rig.engine->Channel(), "c1");
  EXPECT_EQ(rig.journal.Count("emit voice:moved"), 0u);
}

}  // namespace
}  // namespace orvy::media::testing
