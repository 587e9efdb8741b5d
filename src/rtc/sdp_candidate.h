// ICE candidate attributes (RFC 8839 §5.1) as they travel in SDP and in the gateway's
// candidate messages: "candidate:<foundation> <component> <transport> <priority>
// <address> <port> typ <type> [raddr <address>] [rport <port>] *(<name> <value>)".
//
// Candidates come from the network; parsing checks every field's form and bounds. Whether
// an address may be used (unicast, loopback) is the ICE transport's decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace orvy::rtc {

struct IceCandidate {
  std::string foundation;  // 1..32 ice-chars
  uint16_t component = 1;  // 1..256
  std::string transport;   // lower case: "udp", "tcp", or another token
  uint32_t priority = 0;
  std::string address;     // IPv4, IPv6 or a host name (mDNS names end in ".local")
  uint16_t port = 0;
  std::string type;        // "host", "srflx", "prflx", "relay"
  std::string related_address;
  std::optional<uint16_t> related_port;
  std::vector<std::pair<std::string, std::string>> extensions;  // e.g. generation 0, ufrag x

  // Accepts the attribute with or without "a=" and "candidate:" in front.
  static Result<IceCandidate> Parse(std::string_view text);
  // "candidate:..." (the SDP attribute value with its name, without "a=").
  std::string ToString() const;

  bool operator==(const IceCandidate&) const = default;
};

}  // namespace orvy::rtc
