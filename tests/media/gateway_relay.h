// The fake chat service's gateway in front of a real Core, as the voice client meets it:
// each socket is greeted with READY after its IDENTIFY; the "VOICE_" frames the client
// sends go to a media server's hook, and the media server's frames go to the client on
// the socket of the moment (lost while it has none, as the service's would be). Wire
// joins a Core and an engine the way the shell does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/core.h"
#include "core/core_test_access.h"
#include "fake_service/fake_service.h"
#include "media/engine/engine.h"

namespace orvy::media::testing {

class GatewayRelay {
 public:
  using FromClient = std::function<void(const std::string& op, const Json& value)>;

  // Both hooks run on the service's thread and must not block; on_ready hears each READY.
  GatewayRelay(FromClient from_client, std::function<void()> on_ready = nullptr) {
    svc.SetGatewayHooks({
        .on_open = nullptr,
        .on_message =
            [this, from_client = std::move(from_client), on_ready = std::move(on_ready)](
                const std::shared_ptr<fake::GatewayConn>& conn, const std::string& text) {
              Json m = Json::parse(text, nullptr, false);
              if (m.is_discarded()) return;
              const std::string t = m.value("t", "");
              if (t == "IDENTIFY") {
                {
                  std::lock_guard lock(mu_);
                  conn_ = conn;
                }
                conn->Send(R"({"t":"READY","d":{"user":{"id":"1"}}})");
                if (on_ready) on_ready();
              } else if (t.starts_with("VOICE_")) {
                from_client(t, m["d"]);
              }
            },
        .on_end = nullptr,
    });
  }

  // A frame {"t": op, "d": value} to the client.
  void Send(const std::string& op, const Json& value) {
    if (std::shared_ptr<fake::GatewayConn> c = conn()) c->Send(Json{{"t", op}, {"d", value}}.dump());
  }
  // The service drops the client's socket without a close frame.
  void Drop() {
    std::shared_ptr<fake::GatewayConn> c;
    {
      std::lock_guard lock(mu_);
      c = std::exchange(conn_, nullptr);
    }
    if (c) c->Drop();
  }
  std::shared_ptr<fake::GatewayConn> conn() {
    std::lock_guard lock(mu_);
    return conn_;
  }

  // Signs the Core in to this service and hands the engine the gateway: frames in, the
  // READY and restart hooks, the readiness; the engine's sends go through GatewaySend.
  void Wire(core::Core& core, const std::shared_ptr<Engine>& engine) {
    core::CoreTestAccess::SetSession(core, svc.url(), "tok");
    core.SetVoiceFrameHook([engine](const std::string& type, const Json& data) { engine->HandleFrame(type, data); });
    core.SetGatewayHooks([engine] { engine->Reconnected(); }, [engine] { engine->Restarting(); });
    core::Core* c = &core;
    engine->SetGatewayReady([c] { return c->GatewayReady(); });
  }

 private:
  std::mutex mu_;  // guards conn_
  std::shared_ptr<fake::GatewayConn> conn_;

 public:
  // Last, so that its thread ends before what its hooks use.
  fake::FakeService svc;
};

}  // namespace orvy::media::testing
