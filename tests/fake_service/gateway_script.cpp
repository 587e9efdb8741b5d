/*
 * Builds gateway steps and turns a script of them into hooks for the service. The first message of
 * a socket is checked as its IDENTIFY; a socket that passes gets the next list of steps, which
 * Play walks one by one on the service thread, either at once or through a timer. The hooks share
 * one record of the sockets seen and a count of those accepted, guarded by its own mutex.
 */
#include "fake_service/gateway_script.h"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "fake_service/fake_service.h"
#include "fake_service/state.h"

namespace orvy::fake {

namespace gw {

namespace {

GatewayStep Step(GatewayStep::Kind kind) {
  GatewayStep s;
  s.kind = kind;
  return s;
}

}  // namespace

// The type is escaped, but `data` is pasted in as it stands, so it must already be JSON: "READY"
// with "{}" gives {"t":"READY","d":{}}. Text that isn't JSON makes a broken frame.
GatewayStep Frame(std::string type, std::string data) {
  return Text("{\"t\":" + nlohmann::json(type).dump() + ",\"d\":" + data + "}");
}

GatewayStep Ready(std::string desktop_release) {
  nlohmann::json d = {{"user", {{"id", "1"}}}};
  if (!desktop_release.empty()) d["desktop_release"] = desktop_release;
  return Frame("READY", d.dump());
}

GatewayStep Reconnect(std::string after_ms_json) {
  return Frame("RECONNECT", after_ms_json.empty() ? "{}" : "{\"after_ms\":" + after_ms_json + "}");
}

GatewayStep Text(std::string raw) {
  GatewayStep s;
  s.data = std::move(raw);
  return s;
}

GatewayStep Binary(std::string bytes) {
  GatewayStep s;
  s.kind = GatewayStep::Kind::binary;
  s.data = std::move(bytes);
  return s;
}

GatewayStep Big(size_t size) {
  const std::string head = "{\"t\":\"BIG\",\"d\":\"";
  const std::string tail = "\"}";
  // The fixed parts take 16 and 2 bytes, so size 100 gets 82 letters of padding. A size below 18
  // would wrap around in the subtraction; it gets no padding and yields 18 bytes.
  size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  return Text(head + std::string(pad, 'a') + tail);
}

GatewayStep Close(uint16_t code, std::string reason) {
  GatewayStep s;
  s.kind = GatewayStep::Kind::close;
  s.code = code;
  s.reason = std::move(reason);
  return s;
}

GatewayStep Drop() { return Step(GatewayStep::Kind::drop); }

GatewayStep Fragments(std::string raw, size_t pieces) {
  GatewayStep s = Text(std::move(raw));
  s.pieces = pieces;
  return s;
}

GatewayStep EndlessFragments() { return Step(GatewayStep::Kind::endless); }

GatewayStep Silence() { return Step(GatewayStep::Kind::silence); }

GatewayStep After(std::chrono::milliseconds delay, GatewayStep step) {
  step.delay = delay;
  return step;
}

}  // namespace gw

namespace {

// The data must hold exactly three members, and the capabilities must be this list in this order.
// `token` is written before the last two checks, so it counts only when the result is true.
bool GoodIdentify(const nlohmann::json& j, std::string* token) {
  if (!j.is_object() || j.value("t", "") != "IDENTIFY") return false;
  auto d = j.find("d");
  if (d == j.end() || !d->is_object() || d->size() != 3) return false;
  auto t = d->find("token");
  if (t == d->end() || !t->is_string()) return false;
  *token = t->get<std::string>();
  return d->value("client", "") == "desktop" &&
         d->value("capabilities", nlohmann::json()) == nlohmann::json{"lazy_members", "e2ee_voice", "war_cry"};
}

// Plays steps[i..] on the service thread, waiting each step's delay first.
void Play(const std::shared_ptr<FakeService::State>& state, const std::shared_ptr<GatewayConn>& conn,
          std::shared_ptr<const std::vector<GatewayStep>> steps, size_t i) {
  if (i >= steps->size()) return;
  const GatewayStep& step = (*steps)[i];
  // Captures the shared list and an index, not the step itself, so that the steps outlive a wait
  // on the timer.
  auto act = [state, conn, steps, i] {
    const GatewayStep& s = (*steps)[i];
    switch (s.kind) {
      case GatewayStep::Kind::text:
        if (s.pieces > 1) {
          conn->SendFragments(s.data, s.pieces);
        } else {
          conn->Send(s.data);
        }
        break;
      case GatewayStep::Kind::binary: conn->SendBinary(s.data); break;
      case GatewayStep::Kind::close: conn->Close(s.code, s.reason); break;
      case GatewayStep::Kind::drop: conn->Drop(); break;
      case GatewayStep::Kind::silence: conn->Silence(); break;
      case GatewayStep::Kind::endless: conn->SendEndlessFragments(); break;
    }
    // Goes on whatever the step was: sends after a close are ignored by the socket, but a drop
    // after it still takes effect.
    Play(state, conn, steps, i + 1);
  };
  // The delay runs from the moment the step before was handed over, not from when its bytes were
  // written.
  if (step.delay.count() > 0) {
    state->PostAfter(step.delay, act);
  } else {
    act();
  }
}

}  // namespace

// The State is held weakly because it stores these hooks itself; a strong pointer would keep both
// alive forever.
GatewayHooks ScriptHooks(GatewayScript script, std::weak_ptr<FakeService::State> weak_state) {
  struct Shared {
    GatewayScript script;
    std::mutex mu;
    // Keyed by address, so an ended socket must be erased: a later one could be given the same
    // address and would pass as already identified.
    std::map<const GatewayConn*, bool> identified;  // (mu)
    size_t count = 0;                               // identified sockets (mu)
  };
  auto shared = std::make_shared<Shared>();
  shared->script = std::move(script);
  GatewayHooks hooks;
  hooks.on_message = [shared, weak_state](const std::shared_ptr<GatewayConn>& conn, const std::string& text) {
    auto state = weak_state.lock();
    if (!state) return;
    {
      std::lock_guard lock(shared->mu);
      if (shared->identified[conn.get()]) return;  // later messages are the tests' to read
      // Set before the message is judged, so a socket has one try; a second IDENTIFY after a bad
      // one is ignored.
      shared->identified[conn.get()] = true;
    }
    std::string token;
    // Parsing without exceptions turns malformed text into a discarded value, which GoodIdentify
    // rejects as no object.
    if (!GoodIdentify(nlohmann::json::parse(text, nullptr, false), &token)) {
      conn->Close(4000, "bad identify");
      return;
    }
    if (token != shared->script.token) {
      conn->Close(4001, "invalid token");
      return;
    }
    if (shared->script.incomplete) {
      conn->Close(4003, "account incomplete");
      return;
    }
    size_t n = 0;
    {
      std::lock_guard lock(shared->mu);
      // Only accepted sockets are counted: if the first is refused for its token, the second still
      // plays sockets[0].
      n = shared->count++;
    }
    const auto& s = shared->script;
    auto steps = std::make_shared<const std::vector<GatewayStep>>(n < s.sockets.size() ? s.sockets[n] : s.rest);
    Play(state, conn, steps, 0);
  };
  hooks.on_end = [shared](const std::shared_ptr<GatewayConn>& conn) {
    std::lock_guard lock(shared->mu);
    shared->identified.erase(conn.get());
  };
  return hooks;
}

}  // namespace orvy::fake
