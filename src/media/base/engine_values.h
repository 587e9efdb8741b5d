// The small values that travel between the media engine, its audio and share sides and the
// shell: the room's sound budget, share layers, watched streams, the own state for the voice
// follower, device and source entries, voice notes and war-cry keys, and the hooks out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/result.h"
#include "media/base/clock.h"

namespace orvy::media {

using Json = nlohmann::ordered_json;

// Makes `j` an empty object with room for `keys` keys and returns its keys, to be added in
// order with emplace_back (each once). For payloads that go out on every change: an
// initializer list would first make each key an array of two values of its own, and free it.
Json::object_t& ObjectRoom(Json& j, size_t keys);

// The gateway's send: one operation with its value; fails with "not connected" without a
// socket. Any thread; the engine never calls it under its state lock.
using SendFn = std::function<Status(const std::string& op, const Json& value)>;
// The page-event sink. Any thread; never called under the state lock.
using EmitFn = std::function<void(const std::string& event, const Json& value)>;
// Typed log lines (levels 0 debug to 4 fatal) and usage counters for the analytics client.
using Reporter = std::function<void(int level, const std::string& line, const Json& properties)>;
using Counter = std::function<void(const std::string& event, const Json& properties)>;

// Cancels a timer; true when the action was still pending, and then it never runs.
using StopFn = std::function<bool()>;

// The room's audio budget from the service's offer (kbit/s); all zero before one.
struct Sound {
  int64_t voice_kbps = 0;
  int64_t share_sound_kbps = 0;
  int64_t studio_kbps = 0;  // 0: studio sound is not allowed
  bool no_fec = false;
  bool operator==(const Sound&) const = default;
};
Json ToJson(const Sound& s);

// One offered share layer; height 0 means the layer is off.
struct LayerSpec {
  int height = 0;
  int fps = 0;
  bool operator==(const LayerSpec&) const = default;
};
Json ToJson(const LayerSpec& l);

// An entry of the watched set: a user id (a share) or a user id and ":cam" (a camera), with
// the wanted picture height.
struct WatchStream {
  std::string key;
  int lines = 0;
  bool operator==(const WatchStream&) const = default;
};
Json ToJson(const WatchStream& w);
// {"key", "lines"}; a missing key reads as empty, missing lines as 0.
Result<WatchStream> WatchStreamFromJson(const Json& j);

inline constexpr std::string_view kCameraSuffix = ":cam";
// The key names a camera ("<user id>:cam").
bool IsCameraKey(std::string_view key);

// The user's own call state as the voice follower hears it.
struct Self {
  std::string channel;  // empty when idle
  bool mute = false;
  bool deaf = false;
  bool sharing = false;   // a screen or window share runs
  std::string watching;   // the primary watched key, empty when none
  bool operator==(const Self&) const = default;
};

// A capture or playback device as the page lists it.
struct AudioDevice {
  std::string name;
  bool is_default = false;
  bool operator==(const AudioDevice&) const = default;
};
Json ToJson(const AudioDevice& d);

// A shareable display or window.
struct ShareSource {
  std::string id;    // "display:%d" or "window:%d"
  std::string kind;  // "display" or "window"
  std::string title;
  std::string app;   // left out of JSON when empty
  int width = 0;
  int height = 0;
  std::string thumb;  // standard Base64 of a JPEG; left out when empty
  bool game = false;       // set by the shell; left out when false
  bool minimized = false;  // left out when false
  std::string icon;        // left out when empty
  std::string exe;         // the owning application's path; never written to the page
  bool operator==(const ShareSource&) const = default;
};
Json ToJson(const ShareSource& s);

// A recorded voice note: a WebM file with one Opus track. No JSON form.
struct VoiceNote {
  std::vector<uint8_t> data;
  int64_t duration_ms = 0;
  std::array<uint8_t, 64> waveform{};  // levels 0 to 255
};

// The own war-cry send key with its sealed copies for the other devices; the copies pass
// on unchanged.
struct WarCrySealed {
  std::string device_id, data, sig;
  bool operator==(const WarCrySealed&) const = default;
};
struct WarCryKeys {
  uint64_t war_cry_id = 0;
  uint32_t generation = 0;
  std::string key;  // 16 bytes as unpadded base64url
  std::string device_id;
  std::vector<WarCrySealed> keys;
  bool operator==(const WarCryKeys&) const = default;
};

// A war-cry failure the page shows by its code: the text is the message, and the error
// carries {"code", "message"} as the service's errors do.
Error WarCryError(std::string code, std::string message);

}  // namespace orvy::media
