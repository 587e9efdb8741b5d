// RTCP packets (RFC 3550, RFC 4585, RFC 5104, REMB, transport-wide feedback) and the
// compound datagrams that carry them (RFC 5506 reduced-size ones included).
//
// A received datagram becomes a list of typed packets; types this stack does not use
// (APP, XR, other feedback formats) are skipped. Every count and length is checked
// against the bytes that carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "rtc/rtcp_header.h"
#include "rtc/twcc.h"

namespace orvy::rtc {

// One reception report block (RFC 3550 §6.4.1).
struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;       // in 256ths
  int32_t total_lost = 0;          // cumulative, 24-bit signed
  uint32_t highest_sequence = 0;   // extended highest sequence number received
  uint32_t jitter = 0;             // in timestamp units
  uint32_t last_sender_report = 0; // middle 32 bits of the last SR's NTP time
  uint32_t delay = 0;              // since that SR, in 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;  // at most 31
  std::vector<uint8_t> extensions;       // profile-specific, a multiple of 4 bytes
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;  // at most 31
  std::vector<uint8_t> extensions;
  bool operator==(const ReceiverReport&) const = default;
};

enum SdesType : uint8_t { kSdesCname = 1, kSdesName, kSdesEmail, kSdesPhone, kSdesLocation,
                          kSdesTool, kSdesNote, kSdesPrivate };

struct SdesItem {
  uint8_t type = kSdesCname;  // 1..8
  std::string text;           // at most 255 bytes
  bool operator==(const SdesItem&) const = default;
};

struct SdesChunk {
  uint32_t source = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<uint32_t> sources;  // at most 31
  std::string reason;             // at most 255 bytes
  bool operator==(const Goodbye&) const = default;
};

struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FullIntraRequest {
  struct Entry {
    uint32_t ssrc = 0;
    uint8_t sequence_number = 0;
    bool operator==(const Entry&) const = default;
  };
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;  // 0 on the wire; the entries name the streams
  std::vector<Entry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Receiver-estimated maximum bitrate (draft-alvestrand-rmcat-remb).
struct Remb {
  uint32_t sender_ssrc = 0;
  double bitrate = 0;  // bits per second; sent as an 18-bit mantissa and a 6-bit exponent
  std::vector<uint32_t> ssrcs;  // at most 255
  bool operator==(const Remb&) const = default;
};

// Generic NACK (RFC 4585 §6.2.1): each pair asks for packet_id and, for every set bit i
// of lost_bitmask, packet_id + i + 1.
struct GenericNack {
  struct Pair {
    uint16_t packet_id = 0;
    uint16_t lost_bitmask = 0;
    bool operator==(const Pair&) const = default;
  };
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<Pair> pairs;

  // The sequence numbers asked for, in pair order.
  std::vector<uint16_t> SequenceNumbers() const;
  // Pairs covering the given numbers (each number is placed once; order of first use).
  static std::vector<Pair> PairsFor(std::span<const uint16_t> sequence_numbers);
  bool operator==(const GenericNack&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye,
                                PictureLossIndication, FullIntraRequest, Remb, GenericNack,
                                TwccFeedback>;

// Parses a compound (or reduced-size) RTCP datagram. Unknown packet types are skipped;
// any malformed packet fails the datagram.
Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> datagram);

// Appends one packet; fails when a count or length cannot be carried.
Status MarshalRtcp(const RtcpPacket& packet, std::vector<uint8_t>& out);
// One datagram of all the packets, in order.
Result<std::vector<uint8_t>> MarshalRtcp(std::span<const RtcpPacket> packets);

// The SSRCs a packet is about, for routing it to the streams it concerns: report blocks,
// feedback media SSRCs (FIR entries, REMB list), SDES and BYE sources, and the sender of
// a sender report (which receivers use for synchronisation).
std::vector<uint32_t> DestinationSsrcs(const RtcpPacket& packet);

}  // namespace orvy::rtc
