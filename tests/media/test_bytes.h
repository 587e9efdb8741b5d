// Byte helpers of the media tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvy::media::testing {

using Bytes = std::vector<uint8_t>;

// Takes digits in pairs, so "1f" gives the one byte 0x1f; an odd last digit is dropped. Characters
// are not checked, and spaces are not skipped.
inline Bytes Hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'A' and 'a' both give 10.
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace orvy::media::testing
