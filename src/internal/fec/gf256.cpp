/*
 * Supplies the table arithmetic, the matrix inversion and the bulk multiply-and-add that the
 * parity code runs on. Build fills the logarithm tables first, since the products and coefficients
 * are computed from them, and Gf hands out the one shared copy. invert works row by row through
 * mulInto and mulAdd, while mulAddRows picks a kernel once and passes all its work to
 * mulAddRowsWith.
 */
#include "internal/fec/gf256.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvy::fec {
namespace {

// Doubling x walks through all 255 non-zero elements; when bit 8 appears, the XOR with 0x11D
// brings x back to a byte, as in 0x80, then 0x100, then 0x1D. Products with 0 keep the zero that t
// starts with, as 0 has no logarithm.
GfTables Build() {
  GfTables t{};
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = uint8_t(x);
    t.log[x] = uint8_t(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) t.mul[a][b] = t.exp[t.log[a] + t.log[b]];
  }
  for (int j = 0; j < kMaxParity; ++j) {
    for (int r = 0; r < kMaxMedia; ++r) {
      int x_r = r ^ 0x80;
      int d = x_r ^ j;  // never 0: x_r >= 128 > j
      // Division subtracts logarithms; the added 255 keeps the index between 1 and 509, inside
      // exp. For j = 0 both logarithms are equal, so the index is 255 and the coefficient 1.
      t.coef[j][r] = t.exp[t.log[x_r] + 255 - t.log[d]];
    }
  }
  return t;
}

}  // namespace

const GfTables& Gf() {
  static const GfTables tables = Build();
  return tables;
}

uint8_t gfInv(uint8_t a) {
  if (a == 0) return 0;
  const GfTables& t = Gf();
  return t.exp[255 - t.log[a]];
}

void xorBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  // XOR works on each byte alone, so byte order does not matter, and memcpy allows unaligned
  // addresses.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void mulInto(uint8_t* dst, uint8_t c, const uint8_t* src, size_t n) {
  if (n == 0) return;  // an empty buffer may have no address, which memset and memmove refuse
  if (c == 0) {
    std::memset(dst, 0, n);
  } else if (c == 1) {
    // dst may equal src, as when invert scales a row in place, hence memmove.
    std::memmove(dst, src, n);
  } else {
    const uint8_t* row = Gf().mul[c];
    for (size_t i = 0; i < n; ++i) dst[i] = row[src[i]];
  }
}

void mulAdd(uint8_t* dst, uint8_t c, const uint8_t* src, size_t n) {
  if (c == 0) return;
  if (c == 1) {
    xorBytes(dst, src, n);
    return;
  }
  const uint8_t* row = Gf().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

// Turns m into the identity while applying the same row steps to out. A false result for a
// singular matrix leaves both partly changed; n of 0 or less, or a span that is too small, is
// refused before anything is written.
bool invert(std::span<uint8_t> m, std::span<uint8_t> out, int n) {
  if (n <= 0 || m.size() < size_t(n) * n || out.size() < size_t(n) * n) return false;
  auto at = [n](std::span<uint8_t> s, int r) { return s.data() + size_t(r) * n; };
  std::memset(out.data(), 0, size_t(n) * n);
  for (int i = 0; i < n; ++i) at(out, i)[i] = 1;
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    while (pivot < n && at(m, pivot)[col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      std::swap_ranges(at(m, pivot), at(m, pivot) + n, at(m, col));
      std::swap_ranges(at(out, pivot), at(out, pivot) + n, at(out, col));
    }
    // Scaling makes the pivot 1, so adding f times its row to another row turns that row's f into
    // f XOR f, which is 0. Rows above the pivot are cleared too, so no back substitution follows.
    uint8_t scale = gfInv(at(m, col)[col]);
    mulInto(at(m, col), scale, at(m, col), n);
    mulInto(at(out, col), scale, at(out, col), n);
    for (int r = 0; r < n; ++r) {
      uint8_t f = at(m, r)[col];
      if (r == col || f == 0) continue;
      mulAdd(at(m, r), f, at(m, col), n);
      mulAdd(at(out, r), f, at(out, col), n);
    }
  }
  return true;
}

namespace {

void mulAddRowsScalar(const uint8_t* coefs, int rows, int srcs,
                      const std::span<const uint8_t>* src, uint8_t* const* dst, size_t len) {
  for (int r = 0; r < srcs; ++r) {
    // The missing tail of a short source stands for zeros, which add nothing, so it can be left
    // out.
    size_t n = std::min(src[r].size(), len);
    for (int j = 0; j < rows; ++j) mulAdd(dst[j], coefs[size_t(j) * srcs + r], src[r].data(), n);
  }
}

}  // namespace

// The vector kernels live in gf256_x86.cpp; elsewhere only the table code exists.
#if defined(__x86_64__)
void mulAddRowsAvx2(const uint8_t* coefs, int rows, int srcs, const std::span<const uint8_t>* src,
                    uint8_t* const* dst, size_t len);
void mulAddRowsGfni(const uint8_t* coefs, int rows, int srcs, const std::span<const uint8_t>* src,
                    uint8_t* const* dst, size_t len);
#endif

bool KernelAvailable(Kernel k) {
  switch (k) {
    case Kernel::scalar:
      return true;
#if defined(__x86_64__)
    case Kernel::avx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::gfni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("gfni");
#endif
    default:
      return false;
  }
}

// Does not check the processor: ask KernelAvailable first, since an unsupported vector kernel
// would hit an illegal instruction. Zero sources are normal, as when rebuild holds none of a
// group's media, and leave dst unchanged.
void mulAddRowsWith(Kernel k, const uint8_t* coefs, int rows, int srcs,
                    const std::span<const uint8_t>* src, uint8_t* const* dst, size_t len) {
  if (rows <= 0 || srcs <= 0 || len == 0) return;
  switch (k) {
#if defined(__x86_64__)
    case Kernel::avx2:
      return mulAddRowsAvx2(coefs, rows, srcs, src, dst, len);
    case Kernel::gfni:
      return mulAddRowsGfni(coefs, rows, srcs, src, dst, len);
#endif
    default:
      return mulAddRowsScalar(coefs, rows, srcs, src, dst, len);
  }
}

void mulAddRows(const uint8_t* coefs, int rows, int srcs, const std::span<const uint8_t>* src,
                uint8_t* const* dst, size_t len) {
  static const Kernel best = KernelAvailable(Kernel::gfni)   ? Kernel::gfni
                             : KernelAvailable(Kernel::avx2) ? Kernel::avx2
                                                             : Kernel::scalar;
  mulAddRowsWith(best, coefs, rows, srcs, src, dst, len);
}

}  // namespace orvy::fec
