// The values of the "VOICE_" gateway frames, as the service writes them. Decoding follows
// the service's own rules: a missing key reads as its zero, a key of the wrong type makes
// the whole value undecodable (the engine then ignores the frame), except for an error,
// whose readable fields still count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "media/sides/engine_sides.h"
#include "media/base/engine_values.h"
#include "rtc/peer_connection.h"

namespace orvy::media {

// "VOICE_OFFER".
struct VoiceOffer {
  std::string sdp;
  int64_t share_layers = 0;  // as sent; ShareLayers clamps it
  Sound sound;
};
Result<VoiceOffer> DecodeOffer(const Json& value);

// The layers a share may send under an offer's "share_layers": 1 to 3, 1 for none.
int ShareLayers(int64_t offered);

// The WebRTC standard's candidate-init record, keys as the standard names them.
Json ToJson(const rtc::CandidateInit& c);
Result<rtc::CandidateInit> CandidateFromJson(const Json& j);
// "VOICE_ICE": {"candidate": candidate-init}.
Result<rtc::CandidateInit> DecodeIce(const Json& value);
// Our own gathered candidate as "VOICE_ICE" carries it: the attribute behind
// "candidate:", its m-line, and no username fragment.
Json LocalCandidateValue(const rtc::CandidateInit& c);

// "VOICE_ERROR": whatever string fields could be read.
struct VoiceError {
  std::string code, message, channel_id;
};
VoiceError DecodeVoiceError(const Json& value);

// "VOICE_WATCH".
Result<WatchLayer> DecodeWatch(const Json& value);
// "VOICE_LAYERS": none when "wanted" is missing or null.
Result<std::optional<std::vector<bool>>> DecodeLayers(const Json& value);
// "VOICE_UPLINK": the kbps as sent.
Result<int64_t> DecodeUplink(const Json& value);
// "VOICE_MOVED" and "VOICE_REJOIN".
struct VoiceMove {
  std::string channel_id, from_channel_id;
};
Result<VoiceMove> DecodeMove(const Json& value);

// The ICE username fragment of a session description; "" when it has none.
std::string iceUfrag(std::string_view sdp);

}  // namespace orvy::media
