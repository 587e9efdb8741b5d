// H.264 RTP depacketising (RFC 6184, packetization-mode 1): single NAL units, STAP-A and
// FU-A payloads back to Annex B, with a four-byte start code before every unit. Payloads
// come from the network: anything malformed is an error, never a guess.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace orvy::rtc {

class H264Depacketizer {
 public:
  // Appends the units of one RTP payload to `out`. An FU-A unit is written as its
  // fragments arrive; a fragment that does not continue the open unit is an error and
  // leaves the depacketiser reset.
  Status Push(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

  // True while an FU-A unit has begun and not ended.
  bool InFragment() const { return in_fragment_; }
  void Reset() { in_fragment_ = false; }

 private:
  bool in_fragment_ = false;
  uint8_t fragment_type_ = 0;
};

// The payloads of one frame, in sequence order, as one Annex B access unit. Any payload
// that fails, or a fragment left open at the end, fails the frame.
Result<std::vector<uint8_t>> DepacketizeH264(std::span<const std::span<const uint8_t>> payloads);
// The same, appended to `out` (a buffer the caller reuses); on failure `out` is left as
// it was.
Status DepacketizeH264(std::span<const std::span<const uint8_t>> payloads, std::vector<uint8_t>& out);

}  // namespace orvy::rtc
