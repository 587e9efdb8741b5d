#include "rtc/annexb.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVY_ANNEXB_AVX2 1
#endif

namespace orvy::rtc {
namespace {

// Coded slices and ciphertext rarely hold two zero bytes in a row, so the common case is
// a block without a zero pair, passed over in a few instructions. The larger of two
// neighbouring bytes is zero exactly where both are.

bool StartCodeAt(const uint8_t* p, size_t i) { return p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1; }

#if defined(ORVY_ANNEXB_AVX2)
// Zero where bytes at + k and at + k + 1 both are, for 32 k.
__attribute__((target("avx2"))) inline __m256i Pairs32(const uint8_t* p, size_t at) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 1));
  return _mm256_max_epu8(a, b);
}

__attribute__((target("avx2"))) inline uint32_t ZeroBits(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

// Scans 128-byte blocks from *i while they fit; a start code's position, or n.
__attribute__((target("avx2"))) size_t FindAvx2(const uint8_t* p, size_t n, size_t* i) {
  for (; n >= 130 && *i <= n - 130; *i += 128) {  // the checks below read up to *i + 129
    size_t at = *i;
    __m256i lowest = _mm256_min_epu8(_mm256_min_epu8(Pairs32(p, at), Pairs32(p, at + 32)),
                                     _mm256_min_epu8(Pairs32(p, at + 64), Pairs32(p, at + 96)));
    if (ZeroBits(lowest) == 0) continue;
    for (size_t chunk = at; chunk < at + 128; chunk += 32) {
      for (uint32_t bits = ZeroBits(Pairs32(p, chunk)); bits != 0; bits &= bits - 1) {
        size_t pos = chunk + static_cast<size_t>(__builtin_ctz(bits));
        if (p[pos + 2] == 1) return pos;
      }
    }
  }
  return n;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

size_t FindStartCode(std::span<const uint8_t> data, size_t from) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  size_t i = from;
#if defined(ORVY_ANNEXB_AVX2)
  if (HasAvx2()) {
    size_t found = FindAvx2(p, n, &i);
    if (found != n) return found;
  }
#endif
#if defined(__SSE2__)
  auto pairs = [p](size_t at) {  // zero where bytes at + k and at + k + 1 both are, for 16 k
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
    return _mm_max_epu8(a, b);
  };
  auto none = [](__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0; };
  while (n >= 66 && i <= n - 66) {  // the byte checks below read up to i + 65
    __m128i lowest = _mm_min_epu8(_mm_min_epu8(pairs(i), pairs(i + 16)),
                                  _mm_min_epu8(pairs(i + 32), pairs(i + 48)));
    if (none(lowest)) {
      i += 64;
      continue;
    }
    for (size_t end = i + 64; i < end; ++i) {
      if (StartCodeAt(p, i)) return i;
    }
  }
  // The rest 16 at a time, so short units and the ends of long ones are not left to the
  // byte loop; the last block overlaps the one before, its positions before i masked.
  while (n >= 18 && i <= n - 3) {  // the checks below read up to at + 17
    size_t at = std::min(i, n - 18);
    auto zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(pairs(at), _mm_setzero_si128())));
    for (unsigned bits = zero >> (i - at) << (i - at); bits != 0; bits &= bits - 1) {
      size_t pos = at + static_cast<size_t>(__builtin_ctz(bits));
      if (p[pos + 2] == 1) return pos;
    }
    i = at + 16;
  }
#endif
  for (; n >= 3 && i <= n - 3; ++i) {
    if (StartCodeAt(p, i)) return i;
  }
  return n;
}

}  // namespace orvy::rtc
