// Reads a fuzzer's bytes as numbers; past the end every read gives zero, so a short input
// is still a whole case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvy::bwe {

struct FuzzReader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
};

}  // namespace orvy::bwe
