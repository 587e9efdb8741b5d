// The parity packet's header, shared by the encoder that writes it and the decoder that
// reads it. Multi-byte numbers are big-endian.
//
//   0  version (0x10; a reader accepts any byte whose high four bits are 1)
//   1  n, parity packets of the group (1..64)      2  index of this one (0..n-1)
//   3  span: last media sequence number - first + 1 (1..255)
//   4  base: sequence number of the group's first media packet (2 bytes)
//   6  previous group's n, 7 its span, 8 its base (2 bytes); all zero when not told
//   10 bitmap, ceil(span / 8) bytes: bit 0x80 >> (k % 8) of byte k / 8 marks base + k
//   then the parity data: 7 + the largest payload length of the group
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvy::fec {

inline constexpr uint8_t kParityVersion = 0x10;
inline constexpr size_t kParityFixedHeader = 10;
inline constexpr int kMaxSpan = 255;

inline constexpr size_t BitmapBytes(int span) { return size_t(span + 7) / 8; }

}  // namespace orvy::fec
