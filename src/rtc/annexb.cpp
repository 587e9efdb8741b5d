#include "rtc/annexb.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvy::rtc {

size_t FindStartCode(std::span<const uint8_t> data, size_t from) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  size_t i = from;
#if defined(__SSE2__)
  // Coded slices rarely hold two zero bytes in a row, so the common case is a 64-byte
  // block without a zero pair, skipped in a few instructions.
  const __m128i zero = _mm_setzero_si128();
  auto pairs = [&](size_t at) {  // bytes at and at + 1 both zero, for 16 positions
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero));
  };
  while (n >= 66 && i <= n - 66) {  // the byte checks below read up to i + 65
    __m128i any = _mm_or_si128(_mm_or_si128(pairs(i), pairs(i + 16)),
                               _mm_or_si128(pairs(i + 32), pairs(i + 48)));
    if (_mm_movemask_epi8(any) == 0) {
      i += 64;
      continue;
    }
    for (size_t end = i + 64; i < end; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    }
  }
#endif
  for (; n >= 3 && i <= n - 3; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return n;
}

}  // namespace orvy::rtc
