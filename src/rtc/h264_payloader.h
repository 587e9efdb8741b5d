// H.264 RTP payloading (RFC 6184, packetization-mode 1).
//
// An access unit in Annex B form is cut at its 3- and 4-byte start codes. Access-unit
// delimiters (type 9) and filler data (type 12) are left out. Sequence and picture
// parameter sets are held and go out together as one STAP-A ahead of the next unit
// (in a later access unit if this one ends with them). A unit that fits the payload limit
// goes out whole, a larger one in FU-A fragments.
//
// The receiving side rebuilds the access unit with a four-byte start code before every
// unit, so a unit normalised that way comes out byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/annexb.h"
#include "rtc/payloader.h"

namespace orvy::rtc {

// NAL unit types this layer looks at.
inline constexpr uint8_t kNalSlice = 1;
inline constexpr uint8_t kNalIdrSlice = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;
inline constexpr uint8_t kNalAccessUnitDelimiter = 9;
inline constexpr uint8_t kNalFillerData = 12;
inline constexpr uint8_t kNalStapA = 24;
inline constexpr uint8_t kNalFuA = 28;

inline uint8_t NalType(uint8_t header) { return header & 0x1f; }

class H264Payloader final : public Payloader {
 public:
  // `max_payload` is the largest RTP payload to produce (the share uses 1188); at least 3.
  explicit H264Payloader(size_t max_payload);

  // Calls emit(payload, marker) for each RTP payload of the access unit, the marker on
  // the final one. An access unit that yields nothing (only parameter sets, delimiters or
  // filler) emits nothing; its parameter sets go out ahead of the next unit.
  void Payload(std::span<const uint8_t> access_unit, const PayloadEmit& emit) override;

  // The payloads as owned byte vectors (tests and tools).
  std::vector<std::vector<uint8_t>> Payload(std::span<const uint8_t> access_unit);

  size_t max_payload() const { return max_payload_; }

 private:
  void EmitUnit(std::span<const uint8_t> unit, bool last, const PayloadEmit& emit);
  void FlushParameterSets(const PayloadEmit& emit);

  size_t max_payload_;
  std::vector<std::vector<uint8_t>> held_;        // parameter sets waiting for the next unit
  std::vector<std::span<const uint8_t>> units_;   // reused per access unit
  std::vector<uint8_t> scratch_;                  // FU-A and STAP-A payloads
};

}  // namespace orvy::rtc
