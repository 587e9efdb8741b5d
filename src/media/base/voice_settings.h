// The user's voice settings: devices, how the microphone opens, keys, volumes, noise
// handling, the war cry's key and studio sound. Stored as "voice.json" and exchanged with
// the page as one JSON object whose keys are written in the order of the fields below.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "media/base/engine_values.h"

namespace orvy::media {

struct VoiceSettings {
  std::string input_device;           // "input_device": empty or unknown = the system default
  std::string output_device;          // "output_device": likewise; also for cues outside a call
  std::string mode = "vad";           // "mode": "vad" or "ptt"; the gate takes no other value
  double threshold_db = -55.0;        // "threshold_db": manual gate threshold; taken within -90..0
  std::string ptt_key = "F1";         // "ptt_key": key names joined by " + "
  std::string mute_key;               // "mute_key": empty for none
  std::string deafen_key;             // "deafen_key"
  double input_volume = 1.0;          // "input_volume"
  double output_volume = 1.0;         // "output_volume": the mixer clamps it to 0..2
  bool auto_gain = true;              // "auto_gain"
  bool noise_suppression = true;      // "noise_suppression"
  std::string noise_model = "standard";  // "noise_model": "standard" or "strong"
  double noise_strength = 1.0;        // "noise_strength": 0..1
  bool auto_sensitivity = true;       // "auto_sensitivity"
  bool echo_cancellation = true;      // "echo_cancellation"
  std::string war_cry_key;            // "war_cry_key"
  std::string war_cry_mode = "hold";  // "war_cry_mode": "toggle", any other value holds
  bool studio = false;                // "studio"
  // "user_volumes": per remote user; the mixer clamps each to 0..2, the table keeps the
  // value as given.
  std::map<std::string, double> user_volumes;

  bool operator==(const VoiceSettings&) const = default;
};

VoiceSettings DefaultVoiceSettings();

// Every key, in field order.
Json ToJson(const VoiceSettings& s);
std::string EncodeVoiceSettings(const VoiceSettings& s);

// Reads a JSON object over `base`: a missing key (or null) keeps the base's value, an
// unknown key is ignored. Text that is not JSON, not an object, or has a known key of the
// wrong type is refused whole: "voice settings: ..." and nothing of it is taken.
Result<VoiceSettings> VoiceSettingsFromJson(const Json& j, VoiceSettings base = DefaultVoiceSettings());
Result<VoiceSettings> DecodeVoiceSettings(std::string_view text, VoiceSettings base = DefaultVoiceSettings());

}  // namespace orvy::media
