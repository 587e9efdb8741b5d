/*
 * Turns the JSON values of voice frames into plain structs, and our own ICE candidates back into
 * JSON. The decoders first check that the value is an object, then take out one key at a time,
 * chiefly through the Read overloads, which leave a default in place when a key is missing or
 * null. The first key that fails gives up the whole result, except in DecodeVoiceError, which
 * keeps what it could read. Nothing is shared between calls, so the functions depend on their
 * arguments alone.
 */
#include "media/engine/voice_signals.h"

#include <algorithm>

#include "rtc/ice_candidate.h"

namespace orvy::media {

namespace {

Error Undecodable(std::string_view key) { return Error("voice frame: bad \"" + std::string(key) + "\""); }

// A missing or null key leaves `out` as it is; any other type than the wanted one fails.
Status Read(const Json& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Undecodable(key);
  out = it->get<std::string>();
  return Ok();
}

Status Read(const Json& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  // A number written with a fraction, even 3.0, is not an integer to the JSON library and is
  // refused.
  if (!it->is_number_integer()) return Undecodable(key);
  out = it->get<int64_t>();
  return Ok();
}

Status Read(const Json& o, std::string_view key, int& out) {
  // Starting from `out` lets a missing key come back unchanged. Reading in 64 bits first means
  // 3000000000 is refused below instead of being narrowed to a negative number.
  int64_t v = out;
  if (Status st = Read(o, key, v); !st.ok()) return st;
  if (v < INT32_MIN || v > INT32_MAX) return Undecodable(key);
  out = static_cast<int>(v);
  return Ok();
}

Status Read(const Json& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Undecodable(key);
  out = it->get<bool>();
  return Ok();
}

// Unlike the plain overloads, a missing or null key clears `out`, so an older value does not
// survive. A present key goes through the overload for T, and `out` is set only when that
// succeeds.
template <class T>
Status Read(const Json& o, std::string_view key, std::optional<T>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    out.reset();
    return Ok();
  }
  T v{};
  if (Status st = Read(o, key, v); !st.ok()) return st;
  out = std::move(v);
  return Ok();
}

Status NeedObject(const Json& value) {
  if (!value.is_object()) return Error("voice frame: not an object");
  return Ok();
}

Result<Sound> SoundFromJson(const Json& j) {
  Sound s;
  // A null "sound" gives the same defaults as a missing one; any other non-object fails the whole
  // offer.
  if (j.is_null()) return s;
  if (Status st = NeedObject(j); !st.ok()) return st.error();
  // The list is built in full before the loop starts, so all four keys are read and the first
  // error in this order is returned. The partly filled `s` is then dropped.
  for (Status st : {Read(j, "voice_kbps", s.voice_kbps), Read(j, "share_sound_kbps", s.share_sound_kbps),
                    Read(j, "studio_kbps", s.studio_kbps), Read(j, "no_fec", s.no_fec)}) {
    if (!st.ok()) return st.error();
  }
  return s;
}

}  // namespace

Result<VoiceOffer> DecodeOffer(const Json& value) {
  if (Status st = NeedObject(value); !st.ok()) return st.error();
  VoiceOffer o;
  if (Status st = Read(value, "sdp", o.sdp); !st.ok()) return st.error();
  if (Status st = Read(value, "share_layers", o.share_layers); !st.ok()) return st.error();
  if (auto it = value.find("sound"); it != value.end()) {
    Result<Sound> s = SoundFromJson(*it);
    if (!s.ok()) return s.error();
    o.sound = *s;
  }
  return o;
}

// Clamped while still 64 bits wide: 0 gives 1 and 5 gives 3, and a huge value such as 4294967296
// gives 3, where casting first could have made it 0.
int ShareLayers(int64_t offered) { return static_cast<int>(std::clamp<int64_t>(offered, 1, 3)); }

Json ToJson(const rtc::CandidateInit& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  // An absent optional is written as an explicit null, which CandidateFromJson reads back as
  // absent.
  j["sdpMid"] = c.sdp_mid ? Json(*c.sdp_mid) : Json(nullptr);
  j["sdpMLineIndex"] = c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json(nullptr);
  j["usernameFragment"] = c.username_fragment ? Json(*c.username_fragment) : Json(nullptr);
  return j;
}

Result<rtc::CandidateInit> CandidateFromJson(const Json& j) {
  if (Status st = NeedObject(j); !st.ok()) return st.error();
  // Texts longer than the network stack takes are refused before they are copied: a
  // hostile frame may carry megabytes, a frame at a time.
  for (const char* key : {"candidate", "sdpMid", "usernameFragment"}) {
    auto it = j.find(key);
    // Only strings are measured, by reference and in bytes. A key of another type passes here and
    // is left to Read below, which refuses it unless it is null.
    if (it != j.end() && it->is_string() && it->get_ref<const std::string&>().size() > rtc::kMaxCandidateText) {
      return Undecodable(key);
    }
  }
  rtc::CandidateInit c;
  // Read wider than the 16-bit field it ends up in, so that 65536 is refused instead of wrapping
  // to 0, which would name the first m-line.
  std::optional<int64_t> index;
  for (Status st : {Read(j, "candidate", c.candidate), Read(j, "sdpMid", c.sdp_mid), Read(j, "sdpMLineIndex", index),
                    Read(j, "usernameFragment", c.username_fragment)}) {
    if (!st.ok()) return st.error();
  }
  if (index) {
    if (*index < 0 || *index > UINT16_MAX) return Undecodable("sdpMLineIndex");
    c.sdp_mline_index = static_cast<uint16_t>(*index);
  }
  return c;
}

Result<rtc::CandidateInit> DecodeIce(const Json& value) {
  if (Status st = NeedObject(value); !st.ok()) return st.error();
  auto it = value.find("candidate");
  // A missing or null candidate is a success with an empty record, not an error, so the caller has
  // to look at the candidate text itself.
  if (it == value.end() || it->is_null()) return rtc::CandidateInit{};
  return CandidateFromJson(*it);
}

Json LocalCandidateValue(const rtc::CandidateInit& c) {
  rtc::CandidateInit out = c;
  // The prefix is added only when it is not there yet, so a candidate that already carries it is
  // not given a second one.
  if (!out.candidate.starts_with("candidate:")) out.candidate = "candidate:" + out.candidate;
  // ToJson still writes the key, as null.
  out.username_fragment.reset();
  return Json{{"candidate", ToJson(out)}};
}

VoiceError DecodeVoiceError(const Json& value) {
  VoiceError e;
  // A value that is no object gives an error with all its fields empty, since this function has no
  // way to report failure.
  if (!value.is_object()) return e;
  // Each field on its own: one of the wrong type does not hide the others.
  (void)Read(value, "code", e.code);
  (void)Read(value, "message", e.message);
  (void)Read(value, "channel_id", e.channel_id);
  return e;
}

Result<WatchLayer> DecodeWatch(const Json& value) {
  if (Status st = NeedObject(value); !st.ok()) return st.error();
  WatchLayer w;
  for (Status st : {Read(value, "user_id", w.user_id), Read(value, "layer", w.layer), Read(value, "height", w.height),
                    Read(value, "fps", w.fps), Read(value, "limited", w.limited),
                    Read(value, "room_limited", w.room_limited)}) {
    if (!st.ok()) return st.error();
  }
  return w;
}

// Three outcomes to keep apart: an error for a malformed value, no list when "wanted" is absent,
// and a list, which may be empty, when it is an array.
Result<std::optional<std::vector<bool>>> DecodeLayers(const Json& value) {
  if (Status st = NeedObject(value); !st.ok()) return st.error();
  auto it = value.find("wanted");
  if (it == value.end() || it->is_null()) return std::optional<std::vector<bool>>();
  if (!it->is_array()) return Undecodable("wanted");
  std::vector<bool> wanted;
  for (const Json& b : *it) {
    // A null entry is refused too, though a null "wanted" is accepted: dropping it would shift the
    // later entries to other positions.
    if (!b.is_boolean()) return Undecodable("wanted");
    wanted.push_back(b.get<bool>());
  }
  return std::optional<std::vector<bool>>(std::move(wanted));
}

Result<int64_t> DecodeUplink(const Json& value) {
  if (Status st = NeedObject(value); !st.ok()) return st.error();
  // Missing and null both read as 0, so the caller cannot tell them from a sent 0.
  int64_t kbps = 0;
  if (Status st = Read(value, "kbps", kbps); !st.ok()) return st.error();
  return kbps;
}

Result<VoiceMove> DecodeMove(const Json& value) {
  if (Status st = NeedObject(value); !st.ok()) return st.error();
  VoiceMove m;
  for (Status st : {Read(value, "channel_id", m.channel_id), Read(value, "from_channel_id", m.from_channel_id)}) {
    if (!st.ok()) return st.error();
  }
  return m;
}

// Walks the text line by line and returns the first match, so a fragment in a later media section
// is not looked at.
std::string iceUfrag(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=ice-ufrag:";
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos) continue;
    // Trimming takes off the carriage return of a CRLF ending: "a=ice-ufrag:abcd\r" gives "abcd".
    // Left on, it would make equal fragments compare as different.
    size_t last = line.find_last_not_of(" \t\r\v\f");
    line = line.substr(first, last - first + 1);
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
  }
  return "";
}

}  // namespace orvy::media
