/*
 * Sorts an H.264 RTP payload into 1 (IDR slice or parameter set), 2 (other slice data) or 0
 * (anything else, or too short to tell) by reading NAL header bytes alone.
 * EngineServices::keyframePayload rests on it and rules out parity packets before their bytes are
 * looked at.
 */
#include "media/engine_services.h"
#include "media/engine_sides.h"

namespace orvy::media {

namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

int NalKind(uint8_t type) {
  switch (type) {
    case 5:  // IDR slice
    case 7:  // sequence parameter set
    case 8:  // picture parameter set
      return 1;
    case 1:  // non-IDR slice and its data partitions
    case 2:
    case 3:
    case 4:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

int payloadKind(std::span<const uint8_t> payload) {
  if (payload.empty()) return 0;
  uint8_t type = payload[0] & 0x1F;
  // The second byte carries the fragmented unit's type, so every fragment of an IDR slice gives 1,
  // not just the first.
  if (type == kFuA) return payload.size() < 2 ? 0 : NalKind(payload[1] & 0x1F);
  if (type != kStapA) return NalKind(type);
  int kind = 0;
  for (size_t at = 1; at + 2 < payload.size();) {
    // The size is big-endian: 01 02 means 258 bytes.
    size_t size = size_t{payload[at]} << 8 | payload[at + 1];
    at += 2;
    if (size == 0 || at + size > payload.size()) break;
    int k = NalKind(payload[at] & 0x1F);
    if (k == 1) return 1;
    if (k == 2) kind = 2;
    at += size;
  }
  return kind;
}

bool EngineServices::keyframePayload(uint8_t payload_type, std::span<const uint8_t> payload) {
  return payload_type != kParityPayloadType && payloadKind(payload) == 1;
}

}  // namespace orvy::media
