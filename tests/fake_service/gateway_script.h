// A scripted gateway for the fake service: each socket must open with the client's
// IDENTIFY ({"token", "client": "desktop", "capabilities": [...]}), and each identified
// socket then plays its own list of steps: frames, raw text and binary messages, close
// frames, a dropped TCP connection, silence, each after an optional delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvy::fake {

struct GatewayStep {
  enum class Kind { text, binary, close, drop, silence, endless };
  Kind kind = Kind::text;
  std::string data;  // the message (text, binary)
  size_t pieces = 1;  // text: the frames it goes out in
  uint16_t code = 0;  // close
  std::string reason;
  std::chrono::milliseconds delay{0};  // after the step before
};

namespace gw {
// {"t": type, "d": data}; data is JSON text.
GatewayStep Frame(std::string type, std::string data = "null");
// READY, with "desktop_release" when given.
GatewayStep Ready(std::string desktop_release = "");
// RECONNECT with "after_ms" set to this JSON text (left out when empty).
GatewayStep Reconnect(std::string after_ms_json);
// Any text, JSON or not.
GatewayStep Text(std::string raw);
GatewayStep Binary(std::string bytes);
// A well-formed frame of exactly `size` bytes ("t": "BIG").
GatewayStep Big(size_t size);
GatewayStep Close(uint16_t code, std::string reason = "");
// The TCP connection goes, without a close frame.
GatewayStep Drop();
// A text message in `pieces` frames.
GatewayStep Fragments(std::string raw, size_t pieces);
// A text message that never ends (GatewayConn::SendEndlessFragments).
GatewayStep EndlessFragments();
// Nothing more is read or sent; the TCP connection stays (GatewayConn::Silence).
GatewayStep Silence();
GatewayStep After(std::chrono::milliseconds delay, GatewayStep step);
}  // namespace gw

struct GatewayScript {
  // The token an IDENTIFY must carry; another one is refused with close 4001 "invalid
  // token". A malformed IDENTIFY is refused with close 4000 "bad identify".
  std::string token = "tok";
  // Refuses every identified socket with close 4003 "account incomplete".
  bool incomplete = false;
  // The steps of the n-th identified socket (0-based); later sockets play `rest`.
  std::vector<std::vector<GatewayStep>> sockets{};
  std::vector<GatewayStep> rest{};
};

}  // namespace orvy::fake
