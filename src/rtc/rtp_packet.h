// RTP packets (RFC 3550) with RFC 8285 header extensions.
//
// The header is a plain value that the send chain passes by reference from writer to
// writer: a step below may write into it (the transport-wide stamper sets its
// extension) and the step above reads the result once the write returns. Extensions
// are kept by id; the one-byte form is used while every extension fits it, the two-byte
// form otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace orvy::rtc {

inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteExtensionProfile = 0x1000;
inline constexpr size_t kRtpFixedHeaderSize = 12;

struct RtpExtension {
  uint8_t id = 0;  // 1..14 in the one-byte form, 1..255 in the two-byte form
  std::vector<uint8_t> payload;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  // Set when the header carries an extension block. Its profile is one of the two RFC
  // 8285 profiles, or another one whose whole block is kept as one extension with id 0.
  bool extension = false;
  uint16_t extension_profile = 0;
  std::vector<RtpExtension> extensions;
  // Padding after the payload, the final count byte included (0 = no padding).
  uint8_t padding_size = 0;

  // The payload of the extension with this id, or nullptr.
  const std::vector<uint8_t>* GetExtension(uint8_t id) const;
  // Adds or replaces an extension. Ids 1..14 with 1..16 bytes fit the one-byte form;
  // anything else switches the header to the two-byte form (ids 1..255, 0..255 bytes).
  Status SetExtension(uint8_t id, std::span<const uint8_t> payload);
  bool DeleteExtension(uint8_t id);

  // Bytes this header takes on the wire (padding not included).
  size_t MarshalSize() const;
  // Writes the header to the start of `out`; returns the bytes written.
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;

  // Reads the header at the start of a whole RTP packet (the packet's end is needed for
  // its padding). `header_size` receives where the payload begins.
  static Result<RtpHeader> Parse(std::span<const uint8_t> packet, size_t* header_size);

  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<uint8_t> payload;

  size_t MarshalSize() const { return header.MarshalSize() + payload.size() + header.padding_size; }
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  Result<std::vector<uint8_t>> Marshal() const;
  static Result<RtpPacket> Parse(std::span<const uint8_t> data);

  bool operator==(const RtpPacket&) const = default;
};

// Writes header, payload and padding into `out`; the one marshal path for packets
// whose payload is not held in an RtpPacket (the payloaders' scratch buffers).
Result<size_t> MarshalRtp(const RtpHeader& header, std::span<const uint8_t> payload,
                          std::span<uint8_t> out);

// RFC 3550 serial-number order of 16-bit sequence numbers: true when `a` comes after `b`.
inline bool SequenceNewer(uint16_t a, uint16_t b) { return a != b && uint16_t(a - b) < 0x8000; }

}  // namespace orvy::rtc
