// What a datagram on the ICE transport carries, told by its first byte (RFC 7983), and
// RTP from RTCP on a multiplexed port by the second byte (RFC 5761: RTCP packet types
// 192-223 sit where RTP's marker bit and payload types 64-95 would be).
#pragma once

#include <cstdint>
#include <span>

namespace orvy::rtc {

enum class DatagramKind { stun, zrtp, dtls, turn_channel, rtp, rtcp, unknown };

constexpr DatagramKind ClassifyDatagram(std::span<const uint8_t> d) {
  if (d.empty()) return DatagramKind::unknown;
  uint8_t b = d[0];
  if (b <= 3) return DatagramKind::stun;
  if (b >= 16 && b <= 19) return DatagramKind::zrtp;
  if (b >= 20 && b <= 63) return DatagramKind::dtls;
  if (b >= 64 && b <= 79) return DatagramKind::turn_channel;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return DatagramKind::unknown;
    return d[1] >= 192 && d[1] <= 223 ? DatagramKind::rtcp : DatagramKind::rtp;
  }
  return DatagramKind::unknown;
}

}  // namespace orvy::rtc
