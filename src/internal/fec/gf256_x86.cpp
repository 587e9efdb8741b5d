// Vector kernels of mulAddRows for x86-64, chosen at run time by what the processor offers.
// Each function carries its own target attribute instead of the whole file being compiled
// for a wider unit, so nothing here can leak an instruction into code that runs before the
// check.
//
// Both kernels walk the data in columns: one vector of every source is loaded once and
// multiplied into the accumulators of up to eight parity rows, which stay in registers.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "internal/fec/gf256.h"

#define ORVY_AVX2 __attribute__((target("avx2")))
#define ORVY_GFNI __attribute__((target("avx512f,avx512bw,gfni")))
// Fully unrolled row loops let the accumulators live in registers instead of memory.
#define ORVY_UNROLL _Pragma("GCC unroll 8")

namespace orvy::fec {
namespace {

constexpr int kRowsPerPass = 8;

// AVX2: a product c × x is the XOR of c × (low nibble of x) and c × (high nibble), each
// looked up in a 16-entry table with a byte shuffle.
struct alignas(32) NibbleTable {
  uint8_t lo[32], hi[32];  // the 16 products twice over, once per 128-bit lane
};

const NibbleTable* NibbleTables() {
  static const NibbleTable* all = [] {
    auto* t = new NibbleTable[256];  // lives for the whole run, like the field's tables
    for (int c = 0; c < 256; ++c) {
      const uint8_t* row = Gf().mul[c];
      for (int i = 0; i < 32; ++i) {
        t[c].lo[i] = row[i & 15];
        t[c].hi[i] = row[(i & 15) << 4];
      }
    }
    return t;
  }();
  return all;
}

ORVY_AVX2 inline __m256i LoadAvx2(const uint8_t* p, size_t n) {
  if (n >= 32) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  alignas(32) uint8_t tmp[32] = {};
  std::memcpy(tmp, p, n);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
}

ORVY_AVX2 inline void StoreAvx2(uint8_t* p, size_t n, __m256i v) {
  if (n >= 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    return;
  }
  alignas(32) uint8_t tmp[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), v);
  std::memcpy(p, tmp, n);
}

template <int NR>
ORVY_AVX2 void Avx2Pass(const NibbleTable* tab, int srcs, const std::span<const uint8_t>* src,
                        uint8_t* const* dst, size_t len) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (size_t x = 0; x < len; x += 32) {
    size_t w = std::min<size_t>(32, len - x);
    __m256i acc[NR];
    ORVY_UNROLL
    for (int j = 0; j < NR; ++j) acc[j] = LoadAvx2(dst[j] + x, w);
    for (int r = 0; r < srcs; ++r) {
      size_t n = src[r].size();
      if (n <= x) continue;
      __m256i d = LoadAvx2(src[r].data() + x, std::min(n - x, w));
      __m256i lo = _mm256_and_si256(d, mask);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi64(d, 4), mask);
      ORVY_UNROLL
    for (int j = 0; j < NR; ++j) {
        const NibbleTable& t = tab[size_t(j) * srcs + r];
        __m256i tlo = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.lo));
        __m256i thi = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hi));
        acc[j] = _mm256_xor_si256(acc[j], _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo),
                                                           _mm256_shuffle_epi8(thi, hi)));
      }
    }
    ORVY_UNROLL
    for (int j = 0; j < NR; ++j) StoreAvx2(dst[j] + x, w, acc[j]);
  }
}

// GFNI: multiplying by a constant is a linear map on the eight bits of a byte, which one
// affine instruction applies to 64 bytes. Row i of the 8 × 8 bit matrix lies in byte 7 − i
// and selects the input bits that make output bit i.
const uint64_t* AffineTables() {
  static const uint64_t* all = [] {
    auto* t = new uint64_t[256];
    for (int c = 0; c < 256; ++c) {
      const uint8_t* row = Gf().mul[c];
      uint64_t m = 0;
      for (int i = 0; i < 8; ++i) {
        uint64_t bits = 0;
        for (int j = 0; j < 8; ++j) bits |= uint64_t((row[1 << j] >> i) & 1) << j;
        m |= bits << (8 * (7 - i));
      }
      t[c] = m;
    }
    return t;
  }();
  return all;
}

ORVY_GFNI inline __mmask64 Mask64(size_t n) {
  return n >= 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;
}

template <int NR>
ORVY_GFNI void GfniPass(const uint64_t* tab, int srcs, const std::span<const uint8_t>* src,
                        uint8_t* const* dst, size_t len) {
  for (size_t x = 0; x < len; x += 64) {
    size_t w = std::min<size_t>(64, len - x);
    __mmask64 wm = Mask64(w);
    __m512i acc[NR];
    ORVY_UNROLL
    for (int j = 0; j < NR; ++j) acc[j] = _mm512_maskz_loadu_epi8(wm, dst[j] + x);
    for (int r = 0; r < srcs; ++r) {
      size_t n = src[r].size();
      if (n <= x) continue;
      __m512i d = _mm512_maskz_loadu_epi8(Mask64(std::min(n - x, w)), src[r].data() + x);
      ORVY_UNROLL
    for (int j = 0; j < NR; ++j) {
        __m512i a = _mm512_set1_epi64(int64_t(tab[size_t(j) * srcs + r]));
        acc[j] = _mm512_xor_si512(acc[j], _mm512_gf2p8affine_epi64_epi8(d, a, 0));
      }
    }
    ORVY_UNROLL
    for (int j = 0; j < NR; ++j) _mm512_mask_storeu_epi8(dst[j] + x, wm, acc[j]);
  }
}

// Runs `pass` over the rows eight at a time, with the per-coefficient tables of those rows
// laid out as [row][source].
template <class Table, class Pass>
void InPasses(const uint8_t* coefs, int rows, int srcs, uint8_t* const* dst, const Table* all,
              Pass pass) {
  std::vector<Table> tab(size_t(std::min(rows, kRowsPerPass)) * srcs);
  for (int first = 0; first < rows; first += kRowsPerPass) {
    int nr = std::min(kRowsPerPass, rows - first);
    for (int j = 0; j < nr; ++j) {
      for (int r = 0; r < srcs; ++r) {
        tab[size_t(j) * srcs + r] = all[coefs[size_t(first + j) * srcs + r]];
      }
    }
    pass(nr, tab.data(), dst + first);
  }
}

}  // namespace

void mulAddRowsAvx2(const uint8_t* coefs, int rows, int srcs, const std::span<const uint8_t>* src,
                    uint8_t* const* dst, size_t len) {
  InPasses<NibbleTable>(coefs, rows, srcs, dst, NibbleTables(),
                        [&](int nr, const NibbleTable* tab, uint8_t* const* d) {
                          switch (nr) {
                            case 1: return Avx2Pass<1>(tab, srcs, src, d, len);
                            case 2: return Avx2Pass<2>(tab, srcs, src, d, len);
                            case 3: return Avx2Pass<3>(tab, srcs, src, d, len);
                            case 4: return Avx2Pass<4>(tab, srcs, src, d, len);
                            case 5: return Avx2Pass<5>(tab, srcs, src, d, len);
                            case 6: return Avx2Pass<6>(tab, srcs, src, d, len);
                            case 7: return Avx2Pass<7>(tab, srcs, src, d, len);
                            default: return Avx2Pass<8>(tab, srcs, src, d, len);
                          }
                        });
}

void mulAddRowsGfni(const uint8_t* coefs, int rows, int srcs, const std::span<const uint8_t>* src,
                    uint8_t* const* dst, size_t len) {
  InPasses<uint64_t>(coefs, rows, srcs, dst, AffineTables(),
                     [&](int nr, const uint64_t* tab, uint8_t* const* d) {
                       switch (nr) {
                         case 1: return GfniPass<1>(tab, srcs, src, d, len);
                         case 2: return GfniPass<2>(tab, srcs, src, d, len);
                         case 3: return GfniPass<3>(tab, srcs, src, d, len);
                         case 4: return GfniPass<4>(tab, srcs, src, d, len);
                         case 5: return GfniPass<5>(tab, srcs, src, d, len);
                         case 6: return GfniPass<6>(tab, srcs, src, d, len);
                         case 7: return GfniPass<7>(tab, srcs, src, d, len);
                         default: return GfniPass<8>(tab, srcs, src, d, len);
                       }
                     });
}

}  // namespace orvy::fec

#endif  // __x86_64__
