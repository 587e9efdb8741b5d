// The engine's reports of its own state: "VOICE_STATE" to the service, "voice:me" and
// "voice:error" to the page, the stage's small "VOICE_STATE" values, and the report and
// counter hooks. Each report reads everything under mu at one moment and sends after
// releasing it; nothing goes to the service outside a call.
#include <algorithm>

#include "common/log.h"
#include "common/platform_info.h"
#include "common/text.h"
#include "media/engine/engine.h"

namespace orvy::media {

namespace {

Json Layers(const std::vector<LayerSpec>& layers) {
  Json out = Json::array();
  for (const LayerSpec& l : layers) out.push_back(ToJson(l));
  return out;
}

// Lets mePayloadLocked see whether the main stream is already in the watch set, so that it isn't
// listed twice.
bool InSet(const std::vector<WatchStream>& set, const std::string& key) {
  return std::any_of(set.begin(), set.end(), [&](const WatchStream& w) { return w.key == key; });
}

}  // namespace

// Reads fields_ as well as the audio and share states, so the caller holds mu_ throughout, as
// sendState does.
Json Engine::statePayloadLocked() const {
  AudioState a = audio_->stateLocked();
  ShareState s = share_->stateLocked();
  Json also = Json::array();
  for (const WatchStream& w : s.watch_set) {
    // The main stream goes out as "watching", and camera streams are left out here too. Watching A
    // with a set of A, B and one camera gives only B.
    if (w.key == s.watching || IsCameraKey(w.key)) continue;
    also.push_back(Json{{"stream", w.key}, {"lines", w.lines}});
  }
  Json state{{"self_mute", a.self_mute},
             {"self_deaf", a.self_deaf},
             {"streaming", s.sharing},
             {"camera", s.camera},
             {"share_height", s.sharing ? s.height : 0},
             {"share_fps", s.sharing ? s.fps : 0},
             {"watching", s.watching},
             {"watch_lines", s.watch_lines},
             {"also_watching", std::move(also)},
             {"cameras", s.cameras},
             {"studio", fields_.settings.studio}};
  // With no share or no told layers the key is absent, while the page's payload carries an
  // explicit null instead.
  if (s.sharing && !fields_.share_told.empty()) state["share_layers"] = Layers(fields_.share_told);
  return state;
}

Json Engine::mePayloadLocked() const {
  AudioState a = audio_->stateLocked();
  ShareState s = share_->stateLocked();
  Json watch_set = Json::array();
  // A main stream missing from the set goes first: watching A with a set of B gives A, B, while a
  // set of B, A keeps its order. This must come before s.watching is moved into the payload below.
  if (!s.watching.empty() && !InSet(s.watch_set, s.watching)) watch_set.push_back(s.watching);
  for (const WatchStream& w : s.watch_set) watch_set.push_back(w.key);
  Json me;
  // 18 is the number of entries appended below, so a new field changes it too. Appending doesn't
  // look for an existing key, so each key is written once.
  Json::object_t& o = ObjectRoom(me, 18);
  o.emplace_back("channel_id", fields_.channel_id);
  o.emplace_back("mute", a.self_mute);
  o.emplace_back("deaf", a.self_deaf);
  o.emplace_back("sharing", s.sharing);
  o.emplace_back("share_title", std::move(s.title));
  o.emplace_back("share_codec", std::move(s.codec));
  o.emplace_back("share_height", s.sharing ? s.height : 0);
  o.emplace_back("share_fps", s.sharing ? s.fps : 0);
  o.emplace_back("share_layers", fields_.share_told.empty() ? Json(nullptr) : Layers(fields_.share_told));
  o.emplace_back("camera", s.camera);
  o.emplace_back("watching", std::move(s.watching));
  o.emplace_back("watch_set", std::move(watch_set));
  o.emplace_back("hear_all", s.hear_all);
  o.emplace_back("mic_test", a.mic_test);
  o.emplace_back("sealed", crypt_.Ready());
  o.emplace_back("sound", ToJson(a.sound));
  o.emplace_back("studio", a.studio_live);
  o.emplace_back("studio_kbps", a.studio_live ? a.studio_bps / 1000 : 0);
  return me;
}

// Takes mu_ itself, so callers release it first. A failed send is dropped.
void Engine::sendState() {
  Json state;
  {
    std::lock_guard lock(mu_);
    if (fields_.channel_id.empty()) return;
    state = statePayloadLocked();
  }
  (void)send("VOICE_STATE", state);
}

// Unlike sendState this also reports outside a call: endSession relies on it to show the page an
// empty channel_id.
void Engine::emitMe() {
  Json me;
  {
    std::lock_guard lock(mu_);
    me = mePayloadLocked();
  }
  emit("voice:me", me);
  noteSelf();
}

void Engine::emitError(const Error& error) {
  // The text may be the service's or a stack's: escaped, it stays one line in the log and
  // shows what it really holds. The page gets it as it is.
  LogLine("media: " + Escape(error.text()));
  emit("voice:error", Json{{"message", error.text()}});
}

// Carries just the one value it is given, not the full state that sendState builds.
void Engine::sendStage(const Json& value) {
  {
    std::lock_guard lock(mu_);
    if (fields_.channel_id.empty()) return;
  }
  (void)send("VOICE_STATE", value);
}

void Engine::SetHand(bool up) { sendStage(Json{{"hand", up}}); }
void Engine::Speak(bool on) { sendStage(Json{{"speak", on}}); }

// Without a send hook this fails rather than dropping the message, which lets join tear the new
// call down and return the error.
Status Engine::send(const std::string& op, const Json& value) {
  if (!send_) return Error("not connected");
  return send_(op, value);
}

void Engine::emit(const std::string& event, const Json& value) {
  if (emit_) emit_(event, value);
}

void Engine::reportLine(int level, const std::string& line, const Json& properties) {
  Reporter report;
  {
    std::lock_guard lock(mu_);
    // The hook is copied under the lock and called after it, so it may call back into the engine
    // and a slow one holds up nobody waiting for mu_.
    report = fields_.report;
  }
  if (report) report(level, line, properties);
}

void Engine::countEvent(const std::string& event, std::optional<Json> properties) {
  Counter count;
  {
    std::lock_guard lock(mu_);
    count = fields_.count;
  }
  // Absent properties mean there is nothing to count. The parameter is a copy, so adding the
  // platform, which replaces any value under that key, leaves the caller's data alone.
  if (!count || !properties) return;
  (*properties)["platform"] = std::string(platform_info::kPlatform);
  count(event, *properties);
}

}  // namespace orvy::media
