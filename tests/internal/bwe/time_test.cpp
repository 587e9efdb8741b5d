/*
 * Checks at compile time that sender and receiver timestamps cannot be mixed, then at run time
 * that one-way delays and the double-to-integer helpers give exact results. The concepts feed the
 * static assertions, so a broken clock rule stops the build before a test runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <limits>

#include "bwe_test_util.h"
#include "internal/bwe/numeric.h"
#include "internal/bwe/time.h"

namespace orvy::bwe {
namespace {

// An ill-formed expression inside a requires clause yields false instead of a compile error, which
// lets the assertions below demand that an operation does not exist.
template <class A, class B>
concept Subtractable = requires(A a, B b) { a - b; };
template <class A, class B>
concept Comparable = requires(A a, B b) { a < b; };
template <class A, class B>
concept Assignable = requires(A a, B b) { a = b; };

// The two clocks cannot be mixed: no difference, no comparison, no assignment.
static_assert(Subtractable<LocalTime, LocalTime>);
static_assert(Subtractable<ArrivalTime, ArrivalTime>);
static_assert(!Subtractable<LocalTime, ArrivalTime>);
static_assert(!Subtractable<ArrivalTime, LocalTime>);
static_assert(!Comparable<LocalTime, ArrivalTime>);
static_assert(!Assignable<LocalTime&, ArrivalTime>);
static_assert(!Assignable<ArrivalTime&, LocalTime>);

TEST(Time, OneWayDelayIsTheOnlyBridge) {
  using testing::A;
  using testing::L;
  // Only differences of one-way delays mean anything: 30 ms more queueing shows as 30 ms.
  Duration first = OneWay(L(0), A(500));
  // Sent 100 ms later but arriving 130 ms later: the clocks' unknown offset is in both delays and
  // cancels in the subtraction.
  Duration second = OneWay(L(100), A(630));
  EXPECT_EQ(second - first, testing::Ms(30));
  EXPECT_FALSE(IsSet(LocalTime{}));
  EXPECT_TRUE(IsSet(L(0)));
}

TEST(Numeric, TruncationIsDefinedForEveryDouble) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr int64_t max64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t min64 = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t trunc64, bps32;
  };
  // Casting NaN or an out-of-range double to an integer is undefined in C++, so these rows pin
  // saturation, with NaN giving 0; bps32 also raises negatives to 0.
  const Case cases[] = {
      {0, 0, 0},
      {2'550'000.9, 2'550'000, 2'550'000},
      {-1.9, -1, 0},
      {2147483647.9, 2147483647, 2147483647},
      {2147483648.0, 2147483648, 2147483647},
      {9.3e18, max64, 2147483647},
      {-9.3e18, min64, 0},
      {inf, max64, 2147483647},
      {-inf, min64, 0},
      {nan, 0, 0},
      {1e300, max64, 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trunc64(c.in), c.trunc64) << c.in;
    EXPECT_EQ(TruncBps32(c.in), c.bps32) << c.in;
  }
  EXPECT_EQ(TruncClamp(7.9, 8, 10), 8);
  EXPECT_EQ(FromSeconds(1.5), std::chrono::milliseconds(1500));
  // Infinity saturates too.
  EXPECT_EQ(FromSeconds(inf), Duration::max());
}

}  // namespace
}  // namespace orvy::bwe
