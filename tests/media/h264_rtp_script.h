// Tiny H.264 RTP payloads by letter, for packet scripts.
#pragma once

#include <cstdint>
#include <vector>

#include "rtc/rtp_packet.h"

namespace orvy::media::testing {

// S sequence parameter set (opens a key frame), T aggregated SPS+PPS, I IDR slice, F IDR
// fragment, A access-unit delimiter (opens a delta frame), D delta slice, anything else
// empty (the slot of a parity packet).
inline std::vector<uint8_t> Payload(char kind) {
  switch (kind) {
    case 'S': return {0x67, 0x42, 0x00, 0x1f};
    case 'T': return {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce};
    case 'I': return {0x65, 0x88, 0x84};
    case 'F': return {0x7c, 0x85, 0x88};
    case 'A': return {0x09, 0xf0};
    case 'D': return {0x41, 0x9a, 0x02};
    default: return {};
  }
}

inline rtc::RtpPacket Rtp(uint16_t seq, uint32_t ts, bool marker, char kind, uint8_t payload_type = 96) {
  rtc::RtpPacket p;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.marker = marker;
  p.header.payload_type = payload_type;
  p.header.ssrc = 0x1234;
  p.payload = Payload(kind);
  return p;
}

}  // namespace orvy::media::testing
