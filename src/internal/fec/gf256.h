// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and
// generator 2, and the Cauchy coefficients of the parity code. The tables are built once,
// on first use, and only read afterwards, so every function here is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvy::fec {

inline constexpr int kMaxParity = 64;    // parity rows of one group
inline constexpr int kMaxMedia = 128;    // media packets of one group

struct GfTables {
  uint8_t exp[512];       // exp[i] = 2^(i mod 255), doubled so log sums need no reduction
  uint8_t log[256];       // log[0] is unused
  uint8_t mul[256][256];  // full product table
  // coef[j][r] = (r ^ 0x80) / (r ^ 0x80 ^ j): a Cauchy matrix over the points r (0..127) and
  // 0x80 ^ j (128..191), each column scaled so that row 0 is all ones (plain XOR parity).
  uint8_t coef[kMaxParity][kMaxMedia];
};

const GfTables& Gf();

inline uint8_t gfMul(uint8_t a, uint8_t b) { return Gf().mul[a][b]; }
// The inverse of a non-zero element; 0 for 0, which has none.
uint8_t gfInv(uint8_t a);
inline uint8_t Coef(int j, int r) { return Gf().coef[j][r]; }

// dst ^= src.
void xorBytes(uint8_t* dst, const uint8_t* src, size_t n);
// dst = c × src.
void mulInto(uint8_t* dst, uint8_t c, const uint8_t* src, size_t n);
// dst ^= c × src.
void mulAdd(uint8_t* dst, uint8_t c, const uint8_t* src, size_t n);

// The inverse of the n × n matrix `m` (row-major) into `out` by Gauss–Jordan elimination
// with row exchanges; false when it is singular. `m` is used as scratch space.
bool invert(std::span<uint8_t> m, std::span<uint8_t> out, int n);

// dst[j][x] ^= Σ_r coefs[j × srcs + r] × src[r][x] for x < len and j < rows. A source
// shorter than len counts as padded with zeros. This is the inner loop of both encoding
// and rebuilding; it uses the widest vector unit the processor has.
void mulAddRows(const uint8_t* coefs, int rows, int srcs, const std::span<const uint8_t>* src,
                uint8_t* const* dst, size_t len);

// The individual implementations of mulAddRows, so that tests can hold each one this
// processor can run against the plain table code.
enum class Kernel { scalar, avx2, gfni };
bool KernelAvailable(Kernel k);
void mulAddRowsWith(Kernel k, const uint8_t* coefs, int rows, int srcs,
                    const std::span<const uint8_t>* src, uint8_t* const* dst, size_t len);

}  // namespace orvy::fec
