// The war cry of VoiceAudio: arming through the service, the switch and the key, the
// service's answers, the own send keys and the end of a call. All state is cry_ under mu;
// the gateway, the gate, FrameCrypt and the page are called after mu is released. A
// war-cry key never reaches a log line, an event or an error.
#include <algorithm>

#include "common/base64.h"
#include "media/sides/engine_services.h"
#include "media/audio/voice_audio.h"

namespace orvy::media {

namespace {

// The longest id text a war cry coming in may carry, and the most callers shown crying in.
constexpr size_t kMostIdText = 64;
constexpr size_t kMostCryingIn = 256;

// A text field that is absent or null reads as empty; another type, or a text longer than
// `most` (refused before it is copied), does not decode.
bool TextField(const Json& v, const char* key, std::string& out, size_t most = std::string::npos) {
  // An absent field leaves out untouched, so callers start from an empty string.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() > most) return false;
  out = text;
  return true;
}

// Absent or null leaves out as it was, so callers start from 0. A negative number is refused,
// since -1 would otherwise turn into the largest unsigned id.
bool IdField(const Json& v, const char* key, uint64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) return false;
  out = it->get<uint64_t>();
  return true;
}

// One item that is not text fails the whole list; out may then hold the items before it, so the
// caller must drop it.
bool TextList(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const Json& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// A counted list: absent or null counts 0.
bool Counted(const Json& v, const char* key, int64_t& out) {
  auto it = v.find(key);
  out = 0;
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out = static_cast<int64_t>(it->size());
  return true;
}

// Reads the war cry state directly: call it with mu held, and send the result after the release.
Json TargetsAsk(const WarCryState& s) {
  Json ids = Json::array();
  for (const std::string& id : s.channel_ids) ids.push_back(id);
  return Json{{"guild_id", s.guild_id}, {"channel_ids", ids}};
}

void AnswerAll(const std::vector<std::shared_ptr<WarCryWaiter>>& waiters, const Status& st) {
  for (const auto& w : waiters) w->answer(st);
}

}  // namespace

// Copies the state under mu and reports from the copy, so the page is called without the lock. The
// waiters are dropped from the copy because only the answering side needs them, and "ready" needs
// both an armed cry and a send key that is ready.
void VoiceAudio::emitWarCry() {
  WarCryState snap;
  {
    std::lock_guard lock(s_.mu());
    snap = cry_;
  }
  snap.waiters.clear();
  bool ready = snap.armed && s_.crypt().WarCryReady();
  s_.emit("voice:war_cry", WarCryEvent(snap, ready));
}

void VoiceAudio::dropWaiter(const std::shared_ptr<WarCryWaiter>& waiter) {
  std::lock_guard lock(s_.mu());
  auto& ws = cry_.waiters;
  ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
  // The ask counts as open while another caller still waits. With two waiting and one giving up,
  // asked stays true; when the last one goes unarmed it clears, and the next cry may ask again.
  if (ws.empty() && !cry_.armed) cry_.asked = false;
}

// Blocks the caller until one of the service's answers, a disarm, the end of the session or the
// timer settles its waiter. Those paths take the waiters out of cry_ and answer them under mu.
Status VoiceAudio::WarCryArm(const std::string& guild_id, const std::vector<std::string>& channel_ids) {
  auto waiter = std::make_shared<WarCryWaiter>();
  Json ask;
  {
    std::lock_guard lock(s_.mu());
    if (s_.fields().channel_id.empty() || s_.crypt().Plain()) return WarCryNotInVoice();
    // Queued before the send, so an answer that comes at once finds the waiter.
    cry_.waiters.push_back(waiter);
    cry_.asked = true;
    cry_.guild_id = guild_id;
    cry_.channel_ids = channel_ids;
    ask = TargetsAsk(cry_);
  }
  if (Status sent = s_.send("VOICE_WAR_CRY", ask); !sent.ok()) {
    dropWaiter(waiter);
    return sent;
  }
  StopFn timer = s_.after(kArmWait, [waiter] { waiter->expire(); });
  std::optional<Status> answer = waiter->wait();
  timer();
  if (answer) return *answer;
  dropWaiter(waiter);
  // An answer may have come while it was being dropped.
  if (std::optional<Status> late = waiter->answered()) return *late;
  return WarCryNoAnswer();
}

// Whether the service knows of a cry is read before the reset wipes it; with nothing armed or
// asked, no message goes out. A null payload is the disarm.
void VoiceAudio::WarCryDisarm() {
  bool told_service = false;
  {
    std::lock_guard lock(s_.mu());
    told_service = cry_.armed || cry_.asked;
    AnswerAll(cry_.takeWaiters(), WarCryNotInVoice());
    cry_.reset();
    publishLocked();
  }
  s_.crypt().ClearWarCrySend();
  gate_.setCryKey(false);
  if (told_service) (void)s_.send("VOICE_WAR_CRY", nullptr);
  emitWarCry();
}

// The one way the switch, the keys and a mute change the cry. CryRule turns the cause into the new
// switched and held flags, and the cry is on while either is set.
Status VoiceAudio::warCryUpdate(CryCause cause, bool value) {
  bool ask = false, tell = false, changed = false, on = false, held = false;
  {
    std::lock_guard lock(s_.mu());
    auto [switched, now_held] = CryRule(cause, value, cry_.switched, cry_.held);
    on = switched || now_held;
    // Only going from off to on is checked, so turning off cannot be refused here. A refusal
    // returns before any flag is stored, which leaves the state as it was.
    if (on && !cry_.on) {
      const CallFields& f = s_.fields();
      if (f.channel_id.empty() || s_.crypt().Plain() || !mic_on_) return WarCryNotInVoice();
      if (self_mute_) return WarCryMuted();
    }
    cry_.switched = switched;
    cry_.held = now_held;
    held = now_held;
    changed = on != cry_.on;
    if (changed) {
      cry_.on = on;
      cry_.code.clear();
      // The first cry with nothing armed arms by itself with an empty ask; asked keeps a second
      // press from sending another while the answer is out.
      if (on && !cry_.armed && !cry_.asked) {
        cry_.asked = true;
        ask = true;
      }
      // told is what the service last heard. Before the targets arrive nothing is told here;
      // onWarCryTargets then tells it of a cry that is on.
      if (cry_.armed && on != cry_.told) {
        cry_.told = on;
        tell = true;
      }
      publishLocked();
    }
  }
  // Set even when the cry itself did not change: with the switch on, releasing the held key leaves
  // on true but must still reach the gate.
  gate_.setCryKey(held);
  if (!changed) return Ok();
  // Send errors here change nothing: the service hears the state again with the targets.
  if (ask) (void)s_.send("VOICE_WAR_CRY", Json::object());
  if (tell) (void)s_.send("VOICE_WAR_CRY_ON", Json{{"on", on}});
  emitWarCry();
  return Ok();
}

void VoiceAudio::warCryKey(bool down) {
  bool recording = false, toggle = false;
  {
    std::lock_guard lock(s_.mu());
    recording = record_cancel_ != nullptr;
    toggle = s_.fields().settings.war_cry_mode == "toggle";
  }
  // In toggle mode only the press acts; in hold mode the release must pass too, as it ends the
  // cry. While a key is being recorded, neither does anything.
  if (recording || (toggle && !down)) return;
  Status st = warCryUpdate(toggle ? CryCause::toggle_key : CryCause::hold_key, down);
  if (st.ok()) return;
  {
    std::lock_guard lock(s_.mu());
    // A key press has no caller to return an error to, so the page gets its code through the
    // event.
    cry_.code = st.error().api() ? st.error().api()->code : "";
  }
  emitWarCry();
}

void VoiceAudio::warCryMuted() {
  {
    std::lock_guard lock(s_.mu());
    // The lock ends before warCryUpdate, which takes mu itself.
    if (!cry_.on) return;
  }
  (void)warCryUpdate(CryCause::muted, false);
}

// Decodes the whole message before touching the state, so a malformed one changes nothing. It both
// answers an open ask and refreshes the targets of an armed cry.
void VoiceAudio::onWarCryTargets(const Json& value) {
  if (!value.is_object()) return;
  uint64_t id = 0;
  std::string guild, channel;
  std::optional<std::vector<std::string>> ids;
  int64_t rooms = 0, people = 0;
  if (!IdField(value, "war_cry_id", id) || id == 0 || !TextField(value, "guild_id", guild) ||
      !TextField(value, "channel_id", channel) || !Counted(value, "rooms", rooms) ||
      !Counted(value, "recipients", people)) {
    return;
  }
  if (auto it = value.find("channel_ids"); it != value.end() && !it->is_null()) {
    ids.emplace();
    if (!TextList(*it, *ids)) return;
  }
  bool id_changed = false, tell = false;
  {
    std::lock_guard lock(s_.mu());
    if (s_.fields().channel_id.empty()) return;
    // Compared before the new id is stored. Going from 7 to 9 clears told and the old send key, so
    // a cry that is on is told again; a second message for 9 only updates the targets.
    id_changed = id != cry_.id;
    cry_.armed = true;
    cry_.asked = false;
    cry_.id = id;
    cry_.code.clear();
    cry_.guild_id = guild;
    cry_.channel = channel;
    // Missing channel_ids keep the earlier choice, while a missing left_out clears the old one.
    if (ids) cry_.channel_ids = std::move(*ids);
    cry_.rooms = rooms;
    cry_.people = people;
    if (auto it = value.find("left_out"); it != value.end() && !it->is_null()) {
      cry_.left_out = *it;
    } else {
      cry_.left_out.reset();
    }
    if (id_changed) cry_.told = false;
    if (cry_.on && !cry_.told) {
      cry_.told = true;
      tell = true;
    }
    AnswerAll(cry_.takeWaiters(), Ok());
    publishLocked();
  }
  if (id_changed) s_.crypt().ClearWarCrySend();
  if (tell) (void)s_.send("VOICE_WAR_CRY_ON", Json{{"on", true}});
  emitWarCry();
}

void VoiceAudio::onWarCryEnded(const Json& value) {
  if (!value.is_object()) return;
  uint64_t id = 0;
  std::string code, message;
  if (!IdField(value, "war_cry_id", id) || !TextField(value, "code", code) || !TextField(value, "message", message)) {
    return;
  }
  // A plain disarm is no error to show: the page gets an empty code, and waiters hear that there
  // is no cry.
  if (code == "disarmed") code.clear();
  {
    std::lock_guard lock(s_.mu());
    // An end for another cry is stale: with 9 armed, one for 7 is dropped, and so is one without
    // an id. While no id is known, any end is taken.
    if (cry_.id != 0 && id != cry_.id) return;
    AnswerAll(cry_.takeWaiters(), code.empty() ? WarCryNotInVoice() : WarCryError(code, message));
    cry_.reset();
    // Stored after the reset, so the reason reaches the page.
    cry_.code = code;
    publishLocked();
  }
  s_.crypt().ClearWarCrySend();
  gate_.setCryKey(false);
  emitWarCry();
}

void VoiceAudio::onWarCryError(const std::string& code, const std::string& message) {
  bool off = false;
  {
    std::lock_guard lock(s_.mu());
    cry_.code = code;
    AnswerAll(cry_.takeWaiters(), WarCryError(code, message));
    // Without an armed cry the error refuses the ask, so a cry already switched on ends with it.
    // An armed cry stays on through errors, except when the server mutes the user; even then it
    // remains armed.
    if (!cry_.armed) {
      cry_.asked = false;
      off = cry_.on;
    } else {
      off = code == "war_cry_server_muted";
    }
    if (off) cry_.on = cry_.told = cry_.switched = cry_.held = false;
    publishLocked();
  }
  if (off) gate_.setCryKey(false);
  emitWarCry();
}

void VoiceAudio::onWarCryIn(const Json& value) {
  if (!value.is_object()) return;
  std::string user, guild, channel;
  // Ids are short; the service gets no room to park long texts here.
  if (!TextField(value, "user_id", user, kMostIdText) || user.empty() ||
      !TextField(value, "guild_id", guild, kMostIdText) || !TextField(value, "channel_id", channel, kMostIdText)) {
    return;
  }
  auto on_it = value.find("on");
  // Anything but a true boolean counts as the end of that caller's cry.
  bool on = on_it != value.end() && on_it->is_boolean() && on_it->get<bool>();
  {
    std::lock_guard lock(s_.mu());
    if (on) {
      // A room holds far fewer callers than this; past it a newcomer is not shown.
      if (cry_.in.size() >= kMostCryingIn && !cry_.in.contains(user)) return;
      cry_.in[user] = {guild, channel};
    } else {
      cry_.in.erase(user);
    }
  }
  s_.emit("voice:war_cry_in", Json{{"user_id", user}, {"guild_id", guild}, {"channel_id", channel}, {"on", on}});
}

// Takes a new send key and passes its sealed copies on to the service. False means nothing was
// installed or sent: the key must decode to 16 bytes, the generation must not be 0, and the id
// must be that of the armed cry.
bool VoiceAudio::WarCryKeys(const media::WarCryKeys& keys) {
  Result<std::string> key = Base64URLDecode(keys.key);
  if (!key.ok() || key->size() != 16 || keys.generation == 0) return false;
  {
    std::lock_guard lock(s_.mu());
    if (!cry_.armed || cry_.id == 0 || cry_.id != keys.war_cry_id) return false;
  }
  s_.crypt().SetWarCrySend(keys.war_cry_id, keys.generation,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key->data()), key->size()));
  // Sent in runs of at most kSealedPerMessage; were that 50, 120 keys would go as 50, 50 and 20.
  // An empty list sends nothing.
  for (size_t at = 0; at < keys.keys.size(); at += kSealedPerMessage) {
    Json sealed = Json::array();
    for (size_t i = at; i < std::min(keys.keys.size(), at + kSealedPerMessage); ++i) {
      const WarCrySealed& k = keys.keys[i];
      sealed.push_back(Json{{"device_id", k.device_id}, {"data", k.data}, {"sig", k.sig}});
    }
    (void)s_.send("VOICE_WAR_CRY_KEYS", Json{{"war_cry_id", keys.war_cry_id},
                                            {"generation", keys.generation},
                                            {"device_id", keys.device_id},
                                            {"keys", std::move(sealed)}});
  }
  // "ready" turns true once the generation seals.
  (void)s_.after(kReadyAgain, [this] { emitWarCry(); });
  return true;
}

// Clears the cry when the voice session ends. A rejoin carries over the switch, the held key and
// the wish to arm again; a real end drops them all.
void VoiceAudio::warCrySessionEnded(bool rejoining) {
  std::map<std::string, WarCryIn> was_in;
  bool held = false;
  {
    std::lock_guard lock(s_.mu());
    // Worked out before the reset. The earlier rearm counts too, so a second drop before
    // warCryRearm has run does not lose it.
    bool rearm = rejoining && (cry_.armed || cry_.asked || cry_.rearm);
    AnswerAll(cry_.takeWaiters(), WarCryNotInVoice());
    bool switched = cry_.switched;
    held = cry_.held;
    was_in = std::move(cry_.in);
    cry_.reset();
    cry_.in.clear();
    cry_.rearm = rearm;
    if (rejoining) {
      cry_.switched = switched;
      cry_.held = held;
      cry_.on = switched || held;
    } else {
      held = false;
    }
    publishLocked();
  }
  s_.crypt().ClearWarCrySend();
  gate_.setCryKey(held);
  // Each caller shown as crying in gets an "off" event, since the ended session will bring none.
  for (const auto& [user, where] : was_in) {
    s_.emit("voice:war_cry_in",
            Json{{"user_id", user}, {"guild_id", where.guild_id}, {"channel_id", where.channel_id}, {"on", false}});
  }
  emitWarCry();
}

// Uses up the rearm wish, so one rejoin asks at most once. No waiter is queued: the answer comes
// through onWarCryTargets, which also tells the service of a cry kept on.
void VoiceAudio::warCryRearm() {
  Json ask;
  {
    std::lock_guard lock(s_.mu());
    bool asking = cry_.rearm && !cry_.armed && !cry_.asked;
    cry_.rearm = false;
    if (!asking) return;
    cry_.asked = true;
    ask = TargetsAsk(cry_);
  }
  (void)s_.send("VOICE_WAR_CRY", ask);
}

}  // namespace orvy::media
