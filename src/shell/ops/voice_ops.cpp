// Voice: joining and leaving calls, stage moderation, the microphone, deafening and volumes,
// devices, key recording, the permission panes, screen share, camera and watching, cue
// sounds and the war cry. Almost each hands its arguments to one call of the engine or makes
// one REST request.
#include <algorithm>
#include <limits>

#include "common/base64.h"
#include "core/core.h"
#include "media/base/voice_settings.h"
#include "shell/ops/binder.h"
#include "shell/ops/rest_row.h"
#include "shell/desktop/activity.h"
#include "shell/desktop/services.h"

namespace orvy::shell::ops {

// The page's voice settings, read over the defaults: a key the page leaves out keeps its
// default rather than becoming 0, false or "".
template <>
struct PageType<media::VoiceSettings> {
  static constexpr std::string_view kName = "VoiceSettings";
  // Checks only the outer shape; the single keys are left to VoiceSettingsFromJson. A null is
  // refused here, whereas the stream list below reads it as empty.
  static Result<media::VoiceSettings> Read(const Json& v) {
    if (!v.is_object()) return MustBe("an object");
    return media::VoiceSettingsFromJson(v);
  }
};

// Lets an operation take a list of streams as a typed argument, as WatchStreams does. The list is
// read completely before the handler sees it.
template <>
struct PageType<std::vector<media::WatchStream>> {
  static constexpr std::string_view kName = "list of WatchStream";
  static Result<std::vector<media::WatchStream>> Read(const Json& v) {
    std::vector<media::WatchStream> out;
    // null means no streams, so the page need not send [] when it has nothing to watch.
    if (v.is_null()) return out;
    if (!v.is_array()) return MustBe("a list of streams");
    for (const Json& item : v) {
      Result<media::WatchStream> w = media::WatchStreamFromJson(item);
      // One bad item fails the whole list; the streams read so far are dropped with out, so no
      // partial list reaches the engine.
      if (!w.ok()) return w.error();
      out.push_back(std::move(*w));
    }
    return out;
  }
};

// Reads the argument of VoiceWarCryKeys. Keys that are left out keep the value of a fresh struct,
// or 0 for the two numbers, while a value of the wrong type fails with a message naming its key.
template <>
struct PageType<media::WarCryKeys> {
  static constexpr std::string_view kName = "WarCryKeys";
  static Result<media::WarCryKeys> Read(const Json& v) {
    if (!v.is_object()) return MustBe("an object");
    media::WarCryKeys out;
    // Copies an optional text. An absent or null key succeeds and leaves the target untouched;
    // another type fails. The source object is a parameter because the same helper serves the
    // outer object and each entry of "keys".
    auto text = [&](const Json& from, const char* key, std::string& into) -> Status {
      auto it = from.find(key);
      if (it == from.end() || it->is_null()) return Ok();
      if (!it->is_string()) return MustBe(std::string("an object whose \"") + key + "\" is a text");
      into = it->get<std::string>();
      return Ok();
    };
    // contains comes first because v is const, and the const operator[] of the JSON library must
    // not be used with a missing key. Only absence gives 0 here; a null that is present goes on to
    // the integer reader.
    auto id = v.contains("war_cry_id") ? PageType<uint64_t>::Read(v["war_cry_id"]) : uint64_t{0};
    if (!id.ok()) return MustBe("an object whose \"war_cry_id\" is an unsigned integer");
    out.war_cry_id = *id;
    auto generation = v.contains("generation") ? PageType<uint64_t>::Read(v["generation"]) : uint64_t{0};
    // The number is read with 64 bits and compared before it is narrowed: 4294967296 is refused
    // here, where a plain cast would turn it into 0. The test for failure has to stay first, since
    // there is no value to compare after a failed read.
    if (!generation.ok() || *generation > std::numeric_limits<uint32_t>::max()) {
      return MustBe("an object whose \"generation\" is a 32-bit unsigned integer");
    }
    out.generation = static_cast<uint32_t>(*generation);
    ORVY_TRY(text(v, "key", out.key));
    ORVY_TRY(text(v, "device_id", out.device_id));
    // A missing or null list leaves out.keys empty, which is accepted.
    if (auto it = v.find("keys"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return MustBe("an object whose \"keys\" is a list");
      for (const Json& k : *it) {
        if (!k.is_object()) return MustBe("an object whose \"keys\" are objects");
        // A new struct for each entry, so a text missing in one entry cannot keep the value of the
        // entry before it.
        media::WarCrySealed sealed;
        ORVY_TRY(text(k, "device_id", sealed.device_id));
        ORVY_TRY(text(k, "data", sealed.data));
        ORVY_TRY(text(k, "sig", sealed.sig));
        out.keys.push_back(std::move(sealed));
      }
    }
    return out;
  }
};

namespace {

// Heights, rates and lines the page sends as integers.
int Small(int64_t v) {
  // Clamps where a plain cast would wrap: 3000000000 becomes 2147483647 and not -1294967296. The
  // sign is kept, so judging zero or negative values is left to the engine.
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The engine's failure for a withheld right becomes the page's code word for it; every other
// failure ("canceled" among them) passes unchanged.
template <class T>
Result<T> AsPermission(Result<T> r, ErrorKind kind, const char* word) {
  // Callers pass the kind to look for, input_permission for key recording and screen_permission
  // for sharing, so one right's failure is never reported as the other's. The new error holds just
  // the word, which lets the page compare the text directly.
  if (!r.ok() && r.error().is(kind)) return Error(word);
  return r;
}

// The engine's settings as they are now, stored for the next run.
void SaveSettings(const Context& c) { c.core->SaveVoiceSettings(media::EncodeVoiceSettings(c.engine->Settings())); }

template <class T>
Json ListOf(const std::vector<T>& items) {
  // Starts as an array and not as a default value, so an empty vector gives [] where the page
  // would otherwise get null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(media::ToJson(item));
  return out;
}

// The first group acts on this client's own call through the engine. The REST rows after it act on
// a user or a channel named in the path, so they do not need the engine.
void AddCalls(Registry& r) {
  // The lambda returns what Join returns, so a failure reaches the page. Handlers with a braced
  // call and no return, such as VoiceLeave, have nothing to report.
  r.Add(Bind("VoiceJoin", {"channel"}, "joins the voice room, microphone on, frames sealed", "none",
             [](const Context& c, std::string channel) { return c.engine->Join(channel); }));
  r.Add(Bind("VoiceJoinAudience", {"channel"}, "joins a stage as a listener, microphone off, frames unsealed", "none",
             [](const Context& c, std::string channel) { return c.engine->JoinAudience(channel); }));
  r.Add(Bind("VoiceLeave", {}, "leaves the current call", "none", [](const Context& c) { c.engine->Leave(); }));
  r.Add(Bind("VoiceChannel", {}, "the channel of the current call", "text, \"\" outside a call",
             [](const Context& c) { return c.engine->Channel(); }));
  r.Add(Bind("VoiceHand", {"up"}, "raises or lowers the hand (\"VOICE_STATE\" in a call)", "none",
             [](const Context& c, bool up) { c.engine->SetHand(up); }));
  r.Add(Bind("VoiceSpeak", {"on"}, "asks to speak or stops (\"VOICE_STATE\" in a call)", "none",
             [](const Context& c, bool on) { c.engine->Speak(on); }));

  const std::string voice = "/api/v1/voice/{user}";
  r.Add(Compile(Rest("VoiceMove", {Id("user"), Id("channel")}, "POST", voice + "/move")
                    .Object({F("channel_id", "channel")})
                    .None()));
  r.Add(Compile(Rest("VoiceDisconnect", {Id("user")}, "DELETE", voice).None()));
  // One switch, two methods on the same path: on = true sends PUT .../mute, on = false sends
  // DELETE .../mute.
  r.Add(Compile(Rest("VoiceServerMute", {Id("user"), Bool("on")}, "PUT", voice + "/mute").OffMethod("on", "DELETE").None()));
  // This row and the next are a pair on one path: PUT makes the user a speaker, DELETE sends the
  // user back to the listeners.
  r.Add(Compile(Rest("VoiceSpeaker", {Id("user")}, "PUT", voice + "/speaker").None()));
  r.Add(Compile(Rest("VoiceToAudience", {Id("user")}, "DELETE", voice + "/speaker").None()));
  const std::string channel = "/api/v1/channels/{channel}";
  // The query appears only when there is something to put in it: with after = "" the path ends in
  // /audience, with "42" it ends in /audience?after=42.
  r.Add(Compile(Rest("StageAudience", {Id("channel"), Text("after")}, "GET", channel + "/audience")
                    .Query(QMark::when_any, {Q("after", Omit::empty)})
                    .Answer()));
  r.Add(Compile(Rest("EndStage", {Id("channel")}, "DELETE", channel + "/stage").None()));
  // The topic is a field of the channel itself, so this patches the channel's own path and names
  // only the one field to change.
  r.Add(Compile(Rest("SetStageTopic", {Id("channel"), Text("topic")}, "PATCH", channel).Object({F("topic")}).None()));
  r.Add(Compile(
      Rest("SetChannelStatus", {Id("channel"), Text("status")}, "PUT", channel + "/status").Object({F("status")}).None()));
}

// Device and microphone controls of this client, all of them local. The two operations that change
// stored settings do so in the engine first and then write the engine's state to disk.
void AddAudio(Registry& r) {
  r.Add(Bind("VoiceSetMute", {"on"}, "mutes or unmutes the microphone", "none",
             [](const Context& c, bool on) { c.engine->SetMute(on); }));
  r.Add(Bind("VoiceSetDeafen", {"on"}, "deafens or undeafens", "none",
             [](const Context& c, bool on) { c.engine->SetDeafen(on); }));
  // Names the call it is meant for, unlike VoiceSetMute, so a switch for a call already left gets
  // an error and does not touch the current one.
  r.Add(Bind("VoiceMic", {"channel", "on"}, "the microphone of that call on or off", "none, or \"not in that call\"",
             [](const Context& c, std::string channel, bool on) { return c.engine->SetMic(channel, on); }));
  r.Add(Bind("VoiceSettings", {}, "a copy of the current voice settings", "VoiceSettings",
             [](const Context& c) { return media::ToJson(c.engine->Settings()); }));
  // Replaces the whole set and does not merge: because the argument is read over the defaults, a
  // page sending just one changed key would reset the others. To change one value, take the answer
  // of VoiceSettings, edit it and send it all back.
  r.Add(Bind("SetVoiceSettings", {"settings"},
             "applies the settings (keys left out keep their defaults), then stores them as voice.json", "none",
             [](const Context& c, media::VoiceSettings settings) {
               c.engine->ApplySettings(settings);
               // Has to follow ApplySettings, because it stores what the engine reports and not
               // the argument; saved earlier, the file would hold the previous settings.
               SaveSettings(c);
             }));
  r.Add(Bind("SetUserVolume", {"user", "volume"}, "sets one user's volume, then stores the settings as voice.json",
             "none", [](const Context& c, std::string user, double volume) {
               c.engine->SetUserVolume(user, volume);
               // The volume is part of the settings the engine hands back, so storing them after
               // the change is enough to keep it.
               SaveSettings(c);
             }));
  r.Add(Bind("AudioDevices", {}, "the capture devices, then the playback devices", "{\"inputs\", \"outputs\"}",
             [](const Context& c) -> Result<Json> {
               // Both lists or an error: when the inputs fail, the outputs are not asked for, and
               // a failure of either gives the page no half answer.
               auto inputs = c.engine->InputDevices();
               if (!inputs.ok()) return inputs.error();
               auto outputs = c.engine->OutputDevices();
               if (!outputs.ok()) return outputs.error();
               return Json{{"inputs", ListOf(*inputs)}, {"outputs", ListOf(*outputs)}};
             }));
  const char* recorded = "text (the chord); \"input_permission\" without the right to listen to keys";
  r.Add(Bind("RecordPTTKey", {}, "records the push-to-talk key chord", recorded, [](const Context& c) {
    // Only the missing right is turned into the fixed word, which the page can use to explain the
    // permission; a recorded chord passes through unchanged.
    return AsPermission(c.engine->RecordPTTKey(), ErrorKind::input_permission, "input_permission");
  }));
  r.Add(Bind("RecordWarCryKey", {}, "records the war-cry key chord", recorded, [](const Context& c) {
    return AsPermission(c.engine->RecordWarCryKey(), ErrorKind::input_permission, "input_permission");
  }));
  r.Add(Bind("CancelPTTRecord", {}, "ends a running key recording, which fails with \"canceled\"", "none",
             [](const Context& c) { c.engine->CancelPTTRecord(); }));
  // Answers from a constant, so it works the same in and out of a call.
  r.Add(Bind("PushToTalkSupport", {}, "no engine call: keys are heard system-wide", "\"global\"",
             [](const Context&) { return std::string("global"); }));
  // X11 lets every client listen to keys and read the screen: there is no pane to open.
  r.Add(Bind("OpenInputPermissionSettings", {}, "nothing: this desktop asks no such permission", "none",
             [](const Context&) {}));
  r.Add(Bind("OpenScreenPermissionSettings", {}, "nothing: this desktop asks no such permission", "none",
             [](const Context&) {}));
  r.Add(Bind("StartMicTest", {}, "starts the microphone test", "none, or error",
             [](const Context& c) { return c.engine->StartMicTest(); }));
  r.Add(Bind("StopMicTest", {}, "stops the microphone test", "none", [](const Context& c) { c.engine->StopMicTest(); }));
}

// Sharing, camera and watching. Listing sources and starting a share can meet a missing screen
// right, so those pass through AsPermission; the others hand on the engine's result as it is, or
// have none.
void AddSharing(Registry& r) {
  const char* permission = " (\"screen_permission\" without the right to record the screen)";
  r.Add(Bind("ShareSources", {}, "the shareable displays and windows",
             std::string("list of ShareSource, or error") + permission, [](const Context& c) -> Result<Json> {
               auto sources = AsPermission(c.engine->ShareSources(), ErrorKind::screen_permission, "screen_permission");
               if (!sources.ok()) return sources.error();
               // game_exe is an optional callback; unset, it counts as an empty name. The marking
               // changes the list in place, so it must come before the list is turned into JSON.
               MarkGame(c.game_exe ? c.game_exe() : std::string(), *sources);
               return ListOf(*sources);
             }));
  r.Add(Bind("GameShareSource", {}, "the running game's largest shareable window",
             std::string("ShareSource, or null without a game or a window of it; or the error of ShareSources") +
                 permission,
             [](const Context& c) -> Result<Json> {
               std::string exe = c.game_exe ? c.game_exe() : std::string();
               // Tested before the sources are listed: without a game the answer is null at once,
               // and a missing screen right causes no error.
               if (exe.empty()) return Json(nullptr);
               auto sources =
                   AsPermission(c.engine->ShareSources(), ErrorKind::screen_permission, "screen_permission");
               if (!sources.ok()) return sources.error();
               // LargestGameSource gets only the list and not the program's name, so it depends on
               // the marks set here; swapping the two steps would leave it nothing to choose by.
               MarkGame(exe, *sources);
               const media::ShareSource* best = LargestGameSource(*sources);
               // A null pointer means that no window of the game was found, which is an answer and
               // not an error. The source is copied into JSON while the list it was picked from
               // still exists.
               return best == nullptr ? Json(nullptr) : Json(media::ToJson(*best));
             }));
  r.Add(Bind("StartShare", {"source", "title", "max_height", "fps", "sound"}, "starts sharing a display or window",
             std::string("none, or error") + permission,
             [](const Context& c, std::string source, std::string title, int64_t max_height, int64_t fps, bool sound) {
               // The page's 64-bit numbers are brought into int range first. The right is checked
               // again here because a share can be started without a listing before it.
               return AsPermission(c.engine->StartShare(source, title, Small(max_height), Small(fps), sound),
                                   ErrorKind::screen_permission, "screen_permission");
             }));
  r.Add(Bind("SetShareQuality", {"max_height", "fps"}, "changes the running share's size and rate", "none, or error",
             [](const Context& c, int64_t max_height, int64_t fps) {
               return c.engine->SetShareQuality(Small(max_height), Small(fps));
             }));
  r.Add(Bind("StopShare", {}, "stops sharing, with the unshare cue", "none",
             [](const Context& c) { c.engine->StopShare(); }));
  r.Add(Bind("SetSharePreview", {"on"}, "pauses or resumes the local preview of the own share", "none",
             [](const Context& c, bool on) { c.engine->SetSharePreview(on); }));
  r.Add(Bind("StartCamera", {}, "starts the camera", "none, or error",
             [](const Context& c) { return c.engine->StartCamera(); }));
  r.Add(Bind("StopCamera", {}, "stops the camera", "none", [](const Context& c) { c.engine->StopCamera(); }));
  // A constant that says nothing about the hardware; CameraPresent asks the engine whether a
  // device is there.
  r.Add(Bind("CameraSupported", {}, "no engine call", "true", [](const Context&) { return true; }));
  r.Add(Bind("CameraPresent", {}, "whether a video capture device exists", "boolean",
             [](const Context& c) { return c.engine->CameraPresent(); }));
  r.Add(Bind("VoiceCameras", {"users"}, "the users whose cameras are received", "none",
             [](const Context& c, std::vector<std::string> users) { c.engine->SetCameras(users); }));
  r.Add(Bind("WatchShare", {"user"}, "watches that user's share at the current lines", "none",
             [](const Context& c, std::string user) { c.engine->WatchShare(user); }));
  // Passes the complete set in one call together with the primary, so the page describes the
  // wanted state and does not add or drop single streams. An empty or null list is allowed.
  r.Add(Bind("WatchStreams", {"primary", "streams"}, "the watched streams and the primary among them", "none",
             [](const Context& c, std::string primary, std::vector<media::WatchStream> streams) {
               c.engine->WatchStreams(primary, streams);
             }));
  r.Add(Bind("StopWatch", {}, "stops watching", "none", [](const Context& c) { c.engine->StopWatch(); }));
  // Takes only a height; it goes through Small like the share's sizes, so a huge number arrives as
  // the largest int.
  r.Add(Bind("SetWatchQuality", {"lines"}, "the wanted picture height of the watched stream", "none",
             [](const Context& c, int64_t lines) { c.engine->SetWatchQuality(Small(lines)); }));
  r.Add(Bind("SetHearAll", {"on"}, "hears the shared sound of every watched stream, not only the primary", "none",
             [](const Context& c, bool on) { c.engine->SetHearAll(on); }));
  r.Add(Bind("RequestKeyframe", {"key"}, "asks for a key frame of \"me\", \"me:cam\" or a watched stream", "none",
             [](const Context& c, std::string key) { c.engine->RequestKeyframe(key); }));
}

// Cues go straight to the engine. For the war cry, arming, the switch and both key operations
// return the engine's result, while disarming returns nothing.
void AddCuesAndWarCry(Registry& r) {
  r.Add(Bind("PlayVoiceChime", {"name"}, "a cue into the live call mix only", "none",
             [](const Context& c, std::string name) { c.engine->PlayChime(name); }));
  r.Add(Bind("PlaySound", {"name"}, "plays a cue", "none",
             [](const Context& c, std::string name) { c.engine->PlaySound(name); }));
  r.Add(Bind("PlayLoop", {"name"}, "plays a cue in a loop", "none",
             [](const Context& c, std::string name) { c.engine->PlayLoop(name); }));
  r.Add(Bind("StopLoop", {}, "stops the looping cue", "none", [](const Context& c) { c.engine->StopLoop(); }));
  r.Add(Bind("WarCryArm", {"guild", "channels"}, "arms the war cry for those rooms", "none, or the war-cry error",
             [](const Context& c, std::string guild, std::vector<std::string> channels) {
               return c.engine->WarCryArm(guild, channels);
             }));
  r.Add(Bind("WarCryDisarm", {}, "disarms the war cry", "none", [](const Context& c) { c.engine->WarCryDisarm(); }));
  r.Add(Bind("WarCrySet", {"on"}, "the war cry's switch", "none, or the war-cry error",
             [](const Context& c, bool on) { return c.engine->WarCrySet(on); }));
  // The argument is fully read by the WarCryKeys reader above before this runs, so a malformed
  // object fails there and the engine is not called.
  r.Add(Bind("VoiceWarCryKeys", {"keys"}, "takes the own war-cry send key and passes the sealed copies on",
             "boolean: taken", [](const Context& c, media::WarCryKeys keys) { return c.engine->WarCryKeys(keys); }));
  r.Add(Bind("VoiceWarCryKey", {"war_cry", "generation", "sender", "key"},
             "a received war-cry key (16 bytes, unpadded base64url; generation 1 to 4294967295, else \"war cry keys: "
             "a bad key\") to the frame cipher",
             "boolean: the key is held",
             [](const Context& c, uint64_t war_cry, int64_t generation, std::string sender,
                std::string key) -> Result<bool> {
               Result<std::string> bytes = Base64URLDecode(key);
               // The decode result is tested first, because its size exists only on success.
               // Sixteen bytes are 22 characters of unpadded base64url. The generation arrives
               // signed, so -1 is seen as below 1 and 4294967296 as too large, before the cast
               // could make either look valid.
               if (!bytes.ok() || bytes->size() != 16 || generation < 1 ||
                   generation > std::numeric_limits<uint32_t>::max()) {
                 return Error("war cry keys: a bad key");
               }
               // The span points into the decoded text, which lives until this handler returns;
               // the engine may use it during the call but must copy what it wants to keep.
               return c.engine->SetWarCryKey(
                   war_cry, static_cast<uint32_t>(generation), sender,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
             }));
}

}  // namespace

// Adds the four groups to the same registry. A new voice operation belongs in one of the helpers,
// since this function is the one visible outside the file.
void AddVoiceOperations(Registry& r) {
  AddCalls(r);
  AddAudio(r);
  AddSharing(r);
  AddCuesAndWarCry(r);
}

}  // namespace orvy::shell::ops
