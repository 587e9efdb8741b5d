// The gateway's frames as plain values: the {"t", "d"} envelope both ways, and what the
// loop reads out of the frames it treats specially. No socket, no clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace orvy::core {

// The capabilities the client announces in its IDENTIFY.
inline constexpr const char* kGatewayCapabilities[] = {"lazy_members", "e2ee_voice", "war_cry"};

struct GatewayFrame {
  std::string type;  // "t"
  Json data;         // "d"; null when absent
};

// A received text message as a frame, or nothing when it is not a JSON object whose
// "t" is a string.
std::optional<GatewayFrame> DecodeFrame(std::string_view text);
// {"t": op, "d": value}.
std::string EncodeFrame(std::string_view op, const Json& value);
// The IDENTIFY frame's data for a token.
Json IdentifyData(const std::string& token);

// Frames for the voice engine: at least six characters, beginning "VOICE_".
bool IsVoiceFrame(std::string_view type);
// The release version a frame announces ("desktop_release" of READY, "version" of
// DESKTOP_RELEASE), or empty.
std::string ReleaseIn(const GatewayFrame& frame);
// RECONNECT's "after_ms", never below 0; a missing or malformed value counts as 0, and a
// value past a day counts as a day (no wait can overflow the clock).
std::chrono::milliseconds ReconnectAfter(const Json& data);

// The socket's URL for a server: the first "http" of the base URL becomes "ws" (so
// "https" gives "wss"), followed by "/api/v1/gateway".
std::string GatewayURL(std::string_view base_url);

}  // namespace orvy::core
