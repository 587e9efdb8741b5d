/*
 * Converts the voice settings to and from JSON through one shared list of keys. Encoding visits
 * each field and writes it; decoding parses the text, then visits the same fields and lets the
 * overload of Read for the field's type check and store the value. A new setting needs its line in
 * EachField, and a field of a new type also needs its own Read and TypeName.
 */
#include "media/base/voice_settings.h"

#include <type_traits>

#include "common/json_bound.h"

namespace orvy::media {

namespace {

// The one list of keys, in the order they are written; encoding and decoding both walk it.
template <class Settings, class Visit>
void EachField(Settings& s, Visit&& visit) {
  // Settings is deduced as const when encoding and as mutable when decoding, so one list serves
  // both.
  visit("input_device", s.input_device);
  visit("output_device", s.output_device);
  visit("mode", s.mode);
  visit("threshold_db", s.threshold_db);
  visit("ptt_key", s.ptt_key);
  visit("mute_key", s.mute_key);
  visit("deafen_key", s.deafen_key);
  visit("input_volume", s.input_volume);
  visit("output_volume", s.output_volume);
  visit("auto_gain", s.auto_gain);
  visit("noise_suppression", s.noise_suppression);
  visit("noise_model", s.noise_model);
  visit("noise_strength", s.noise_strength);
  visit("auto_sensitivity", s.auto_sensitivity);
  visit("echo_cancellation", s.echo_cancellation);
  visit("war_cry_key", s.war_cry_key);
  visit("war_cry_mode", s.war_cry_mode);
  visit("studio", s.studio);
  visit("user_volumes", s.user_volumes);
}

// Reads one value of a field's type; false when the JSON value has another type.
bool Read(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
bool Read(const Json& j, double& out) {
  // Whole numbers pass too: 1 is read as 1.0.
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}
bool Read(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}
bool Read(const Json& j, std::map<std::string, double>& out) {
  if (!j.is_object()) return false;
  // Filled aside, so a bad entry leaves `out` untouched. A good table replaces the old one whole;
  // users it does not name are dropped.
  std::map<std::string, double> table;
  for (const auto& [user, volume] : j.items()) {
    if (!volume.is_number()) return false;
    table[user] = volume.get<double>();
  }
  out = std::move(table);
  return true;
}

const char* TypeName(const std::string&) { return "a string"; }
const char* TypeName(double) { return "a number"; }
const char* TypeName(bool) { return "true or false"; }
const char* TypeName(const std::map<std::string, double>&) { return "an object of numbers"; }

}  // namespace

VoiceSettings DefaultVoiceSettings() { return VoiceSettings{}; }

Json ToJson(const VoiceSettings& s) {
  Json j = Json::object();
  EachField(s, [&](const char* key, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::map<std::string, double>>) {
      // Starts as an object, so an empty map is written as {}.
      Json table = Json::object();
      for (const auto& [user, volume] : value) table[user] = volume;
      j[key] = std::move(table);
    } else {
      j[key] = value;
    }
  });
  return j;
}

std::string EncodeVoiceSettings(const VoiceSettings& s) { return ToJson(s).dump(); }

// Works on its own copy of `base`, which is dropped on an error. Only types are checked here, not
// ranges: a threshold_db of 20 is taken as given.
Result<VoiceSettings> VoiceSettingsFromJson(const Json& j, VoiceSettings base) {
  if (!j.is_object()) return Error("voice settings: not a JSON object");
  std::string bad;
  EachField(base, [&](const char* key, auto& field) {
    // The first bad key in list order is the one reported: {"studio": 1, "mode": 5} names "mode".
    if (!bad.empty()) return;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!Read(*it, field)) bad = std::string("\"") + key + "\" must be " + TypeName(field);
  });
  if (!bad.empty()) return Error("voice settings: " + bad);
  return base;
}

Result<VoiceSettings> DecodeVoiceSettings(std::string_view text, VoiceSettings base) {
  Json j = ParseJsonBounded<Json>(text);
  if (j.is_discarded()) return Error("voice settings: not JSON");
  return VoiceSettingsFromJson(j, std::move(base));
}

}  // namespace orvy::media
