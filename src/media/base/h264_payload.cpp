#include "media/base/h264_payload.h"

namespace orvy::media {

namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kIdr = 5;
constexpr uint8_t kSps = 7;
constexpr uint8_t kDelimiter = 9;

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

// Calls `see` with the type of each NAL unit the payload carries until it returns true;
// returns whether it did.
template <typename See>
bool AnyNal(std::span<const uint8_t> payload, See see) {
  if (payload.empty()) return false;
  uint8_t type = payload[0] & 0x1F;
  if (type == kFuA) return payload.size() >= 2 && see(uint8_t(payload[1] & 0x1F));
  if (type != kStapA) return see(type);
  for (size_t at = 1; at + 2 < payload.size();) {
    size_t size = size_t{payload[at]} << 8 | payload[at + 1];
    at += 2;
    if (size == 0 || at + size > payload.size()) break;
    if (see(uint8_t(payload[at] & 0x1F))) return true;
    at += size;
  }
  return false;
}

}  // namespace

int payloadKind(std::span<const uint8_t> payload) {
  int kind = 0;
  AnyNal(payload, [&](uint8_t type) {
    int k = NalKind(type);
    if (k == 2) kind = 2;
    if (k == 1) kind = 1;
    return k == 1;
  });
  return kind;
}

bool carriesNAL(std::span<const uint8_t> payload, uint8_t type) {
  return AnyNal(payload, [&](uint8_t t) { return t == type; });
}

bool beginsAccessUnit(std::span<const uint8_t> payload) {
  if (payload.empty()) return false;
  uint8_t type = payload[0] & 0x1F;
  if (type == kSps || type == kDelimiter) return true;
  if (type != kStapA || payload.size() < 4) return false;
  // Senders that put a delimiter before every unit aggregate it with what follows.
  uint8_t first = payload[3] & 0x1F;
  return first == kSps || first == kDelimiter;
}

bool keyframePart(std::span<const uint8_t> payload) {
  return AnyNal(payload, [](uint8_t t) { return t == kIdr || t == kSps; });
}

}  // namespace orvy::media
