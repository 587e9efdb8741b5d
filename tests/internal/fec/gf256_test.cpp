/*
 * Checks the GF(256) arithmetic against two outside references, a shift-and-XOR multiplication
 * defined here and ISA-L. The checks build up from single products and inverses through
 * coefficients, bulk byte operations and matrix inversion to the vector kernels, which are
 * compared with the scalar kernel instead. Random inputs come from fixed seeds, so a failing trial
 * can be repeated.
 */
#include "internal/fec/gf256.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace orvy::fec {
namespace {

// Multiplication by shifting and reducing, independent of any table.
uint8_t ShiftXorMul(uint8_t a, uint8_t b) {
  // x is wider than a byte so that the bit shifted out stays visible at 0x100 and can be reduced
  // by 0x11D. For 0x80 times 2, x becomes 0x100, then 0x1D, which is the product.
  unsigned x = a, r = 0;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return uint8_t(r);
}

TEST(Gf256, ProductsMatchShiftAndXorAndIsal) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      uint8_t want = ShiftXorMul(uint8_t(a), uint8_t(b));
      ASSERT_EQ(gfMul(uint8_t(a), uint8_t(b)), want) << a << " × " << b;
      ASSERT_EQ(gf_mul(uint8_t(a), uint8_t(b)), want) << a << " × " << b;
    }
  }
}

TEST(Gf256, ExpLogAndInverse) {
  const GfTables& t = Gf();
  uint8_t x = 1;
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(t.exp[i], x) << i;
    // Powers of 2 repeat after 255 steps, so exp[255] is 1 again. Checking log there would ask for
    // log[1] = 255, while its value is 0.
    if (i < 255) {
      ASSERT_EQ(t.log[x], i);
    }
    x = ShiftXorMul(x, 2);
  }
  EXPECT_EQ(gfInv(0), 0);
  for (int a = 1; a < 256; ++a) {
    ASSERT_EQ(gfInv(uint8_t(a)), gf_inv(uint8_t(a))) << a;
    ASSERT_EQ(ShiftXorMul(uint8_t(a), gfInv(uint8_t(a))), 1) << a;
  }
}

TEST(Gf256, CoefficientsAreTheScaledCauchyMatrix) {
  for (int j = 0; j < kMaxParity; ++j) {
    for (int r = 0; r < kMaxMedia; ++r) {
      // While r and j are below 128, bit 7 stays set in r ^ 0x80 ^ j, so the divisor is never
      // zero. For j = 0 it equals the numerator, which makes row 0 all ones and its parity a plain
      // XOR.
      uint8_t want = ShiftXorMul(uint8_t(r ^ 0x80), gf_inv(uint8_t(r ^ 0x80 ^ j)));
      ASSERT_EQ(Coef(j, r), want) << j << "," << r;
    }
  }
  for (int r = 0; r < kMaxMedia; ++r) EXPECT_EQ(Coef(0, r), 1);
}

TEST(Gf256, BulkOperationsMatchProducts) {
  std::mt19937 rng(7);
  for (size_t n : {0, 1, 7, 8, 9, 63, 1207}) {
    std::vector<uint8_t> src(n), dst(n);
    for (auto& b : src) b = uint8_t(rng());
    for (auto& b : dst) b = uint8_t(rng());
    for (int c : {0, 1, 2, 0x53, 255}) {
      // into starts with dst's random bytes, so a mulInto that added to its target instead of
      // overwriting it would fail.
      std::vector<uint8_t> added = dst, into = dst, want_add(n), want_into(n);
      for (size_t i = 0; i < n; ++i) {
        want_into[i] = ShiftXorMul(uint8_t(c), src[i]);
        want_add[i] = dst[i] ^ want_into[i];
      }
      mulAdd(added.data(), uint8_t(c), src.data(), n);
      mulInto(into.data(), uint8_t(c), src.data(), n);
      EXPECT_EQ(added, want_add) << "n=" << n << " c=" << c;
      EXPECT_EQ(into, want_into) << "n=" << n << " c=" << c;
    }
    std::vector<uint8_t> x = dst;
    xorBytes(x.data(), src.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(x[i], dst[i] ^ src[i]);
  }
}

TEST(Gf256, InversionAgreesWithIsal) {
  std::mt19937 rng(11);
  int singular = 0;
  for (int trial = 0; trial < 400; ++trial) {
    int n = 1 + int(rng() % 12);
    std::vector<uint8_t> m(size_t(n) * n);
    // Small entries make singular matrices common enough to test that answer too.
    for (auto& b : m) b = uint8_t(rng() % (trial % 2 ? 256 : 3));
    // Each inversion gets its own copy, since ISA-L's routine destroys its input matrix.
    std::vector<uint8_t> ours_in = m, isal_in = m, ours(m.size()), isal(m.size());
    bool ok = invert(ours_in, ours, n);
    bool isal_ok = gf_invert_matrix(isal_in.data(), isal.data(), n) == 0;
    ASSERT_EQ(ok, isal_ok) << "trial " << trial;
    if (ok) {
      ASSERT_EQ(ours, isal) << "trial " << trial;
    } else {
      ++singular;
    }
  }
  // Guards the test itself: without enough singular matrices the failure answer would go almost
  // unchecked.
  EXPECT_GT(singular, 10);
}

TEST(Gf256, EverySquareCauchyChoiceIsInvertible) {
  std::mt19937 rng(3);
  std::vector<int> rows(kMaxParity), cols(kMaxMedia);
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  for (int trial = 0; trial < 300; ++trial) {
    int n = 1 + int(rng() % kMaxParity);
    // Shuffling index lists and taking the first n gives distinct rows and columns; a repeated one
    // would make the matrix singular whatever the coefficients.
    std::shuffle(rows.begin(), rows.end(), rng);
    std::shuffle(cols.begin(), cols.end(), rng);
    std::vector<uint8_t> m(size_t(n) * n), inv(m.size());
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) m[size_t(a) * n + b] = Coef(rows[a], cols[b]);
    }
    std::vector<uint8_t> scratch = m;
    ASSERT_TRUE(invert(scratch, inv, n)) << "n=" << n;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        uint8_t s = 0;
        // Field addition is XOR, so this is one entry of m times inv, which must be the identity.
        // It needs m intact, hence the scratch copy given to invert.
        for (int k = 0; k < n; ++k) s ^= ShiftXorMul(m[size_t(a) * n + k], inv[size_t(k) * n + b]);
        ASSERT_EQ(s, a == b ? 1 : 0);
      }
    }
  }
}

// Every vector kernel this processor runs gives what the table code gives, for any row
// count, ragged source lengths and lengths that end inside a vector; bytes past the
// length stay untouched.
TEST(Gf256, KernelsMatchTableCode) {
  std::mt19937 rng(5);
  for (Kernel k : {Kernel::avx2, Kernel::gfni}) {
    if (!KernelAvailable(k)) {
      std::printf("kernel %d not available on this processor\n", int(k));
      continue;
    }
    for (int trial = 0; trial < 300; ++trial) {
      int rows = 1 + int(rng() % 20), srcs = 1 + int(rng() % 40);
      size_t len = rng() % 300;
      if (trial % 10 == 0) len = 1200 + rng() % 200;
      std::vector<uint8_t> coefs(size_t(rows) * srcs);
      for (auto& c : coefs) c = uint8_t(rng() % 4 == 0 ? rng() % 2 : rng());
      std::vector<std::vector<uint8_t>> data(srcs);
      std::vector<std::span<const uint8_t>> src(srcs);
      for (int r = 0; r < srcs; ++r) {
        // A source may be empty, end before len or run up to 39 bytes past it.
        data[r].resize(rng() % (len + 40));
        for (auto& b : data[r]) b = uint8_t(rng());
        src[r] = data[r];
      }
      std::vector<std::vector<uint8_t>> want(rows), got(rows);
      std::vector<uint8_t*> wp(rows), gp(rows);
      for (int j = 0; j < rows; ++j) {
        // The 70 extra bytes, more than a 64-byte vector, hold the same random values in want and
        // got, so a kernel writing past len shows up in the comparison.
        want[j].resize(len + 70);
        for (auto& b : want[j]) b = uint8_t(rng());
        // Both runs add into what is already there, so they have to start from equal bytes.
        got[j] = want[j];
        wp[j] = want[j].data();
        gp[j] = got[j].data();
      }
      mulAddRowsWith(Kernel::scalar, coefs.data(), rows, srcs, src.data(), wp.data(), len);
      mulAddRowsWith(k, coefs.data(), rows, srcs, src.data(), gp.data(), len);
      for (int j = 0; j < rows; ++j) ASSERT_EQ(got[j], want[j]) << "trial " << trial << " row " << j;
    }
  }
}

}  // namespace
}  // namespace orvy::fec
