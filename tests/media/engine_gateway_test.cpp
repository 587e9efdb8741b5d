// The engine's signalling through a real Core and the fake chat service's gateway: the
// in-process media server sits behind the service's socket, so every "VOICE_" frame goes
// over a WebSocket both ways, and the gateway's READY and its loss reach the engine the
// way the shell wires them.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "core/core.h"
#include "core/core_test_access.h"
#include "fake_service/fake_service.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;

class GatewayCall : public CallTest {
 protected:
  GatewayCall() {
    rig.before_send = nullptr;
    // The media server speaks through the service's socket of the moment; frames while
    // the client has none are lost, as the service's would be.
    server = std::make_unique<MediaServer>(loop, VoiceSections(), [this](const std::string& op, const Json& v) {
      std::shared_ptr<fake::GatewayConn> conn;
      {
        std::lock_guard lock(conn_mu_);
        conn = conn_;
      }
      if (conn) conn->Send(Json{{"t", op}, {"d", v}}.dump());
    });
    svc.SetGatewayHooks({
        .on_open = nullptr,
        .on_message =
            [this](const std::shared_ptr<fake::GatewayConn>& conn, const std::string& text) {
              Json m = Json::parse(text, nullptr, false);
              if (m.is_discarded()) return;
              const std::string t = m.value("t", "");
              if (t == "IDENTIFY") {
                {
                  std::lock_guard lock(conn_mu_);
                  conn_ = conn;
                }
                conn->Send(R"({"t":"READY","d":{"user":{"id":"1"}}})");
              } else if (t.starts_with("VOICE_")) {
                server->OnSend(t, m["d"]);
              }
            },
        .on_end = nullptr,
    });
    core = std::make_unique<core::Core>(core::CoreOptions{.emit = [](const std::string&, const Json&) {}});
    core::CoreTestAccess::SetSession(*core, svc.url(), "tok");
    std::shared_ptr<Engine> engine = rig.engine;
    core->SetVoiceFrameHook([engine](const std::string& type, const std::string& raw) {
      Json value = Json::parse(raw, nullptr, false);
      engine->HandleFrame(type, value.is_discarded() ? Json() : value);
    });
    core->SetGatewayHooks([engine] { engine->Reconnected(); }, [engine] { engine->Restarting(); });
    core::Core* c = core.get();
    rig.engine->SetGatewayReady([c] { return c->GatewayReady(); });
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
  void Drop() {
    std::shared_ptr<fake::GatewayConn> conn;
    {
      std::lock_guard lock(conn_mu_);
      conn = std::exchange(conn_, nullptr);
    }
    conn->Drop();
  }

  fake::FakeService svc;
  std::unique_ptr<core::Core> core;
  std::mutex conn_mu_;
  std::shared_ptr<fake::GatewayConn> conn_;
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

  Drop();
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
  {
    std::lock_guard lock(conn_mu_);
    conn_->Send(R"({"t":"RECONNECT","d":{"after_ms":0}})");
    conn_->Close(1000);
  }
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
