/*
 * Packs unsigned numbers into 7-bit groups and reads them back, with the size count looping
 * exactly as the writer does so that buffers can be reserved to the byte.
 */
#include "media/sealing/leb128.h"

namespace orvy::media {

void PutUleb(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 is 0x12C, so AC goes out first, then 300 >> 7 = 2 as
    // the last byte.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

size_t UlebSize(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::optional<uint64_t> ReadUleb(std::span<const uint8_t> data, size_t* pos) {
  uint64_t value = 0;
  size_t p = *pos;
  for (size_t i = 0; i < kMaxLeb128Bytes; ++i, ++p) {
    if (p >= data.size()) return std::nullopt;
    uint8_t b = data[p];
    uint64_t group = b & 0x7F;
    // The tenth byte holds bit 63 alone; anything more does not fit in 64 bits.
    if (i == kMaxLeb128Bytes - 1 && group > 1) return std::nullopt;
    value |= group << (7 * i);
    if ((b & 0x80) == 0) {
      *pos = p + 1;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace orvy::media
