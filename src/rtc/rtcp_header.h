// The four-byte header every RTCP packet starts with (RFC 3550 §6.4.1), shared by the
// packet types. A received header is checked against the bytes that carry it before any
// body is read: version 2, a length inside the datagram, padding inside the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace orvy::rtc {

enum RtcpType : uint8_t {
  kRtcpSenderReport = 200,
  kRtcpReceiverReport = 201,
  kRtcpSourceDescription = 202,
  kRtcpGoodbye = 203,
  kRtcpApplication = 204,
  kRtcpTransportFeedback = 205,  // RTPFB (RFC 4585)
  kRtcpPayloadFeedback = 206,    // PSFB (RFC 4585)
};

// Feedback message types in the count field of RTPFB and PSFB packets.
inline constexpr uint8_t kFmtGenericNack = 1;      // RTPFB
inline constexpr uint8_t kFmtTransportCc = 15;     // RTPFB
inline constexpr uint8_t kFmtPictureLoss = 1;      // PSFB
inline constexpr uint8_t kFmtFullIntraRequest = 4; // PSFB
inline constexpr uint8_t kFmtApplicationLayer = 15; // PSFB (REMB lives here)

struct RtcpHeader {
  bool padding = false;
  uint8_t count = 0;   // report count, source count or feedback message type (5 bits)
  uint8_t type = 0;
  uint16_t length = 0; // in 32-bit words minus one, as on the wire

  size_t PacketSize() const { return (size_t(length) + 1) * 4; }
};

inline constexpr size_t kRtcpHeaderSize = 4;

// Reads the header at the start of `data` and checks that the whole packet it announces
// lies inside `data`.
Result<RtcpHeader> ParseRtcpHeader(std::span<const uint8_t> data);

// The bytes after the header of one packet (`packet` holds exactly that packet), with any
// padding taken off.
Result<std::span<const uint8_t>> RtcpBody(std::span<const uint8_t> packet, const RtcpHeader& h);

// Appends a header for a body of `body_size` bytes (a multiple of 4, at most 262140).
void AppendRtcpHeader(std::vector<uint8_t>& out, uint8_t count, uint8_t type, size_t body_size);

}  // namespace orvy::rtc
