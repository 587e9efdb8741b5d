/*
 * Checks that errors keep their kind and service answer as prefixes are added, and that Result and
 * Status carry values and errors through a chain of returns.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace orvy {
namespace {

TEST(Error, WrapKeepsKindAndServiceAnswer) {
  Error api = Error::Service({"rate_limited", "slow down", 1500});
  Error wrapped = Wrap("voice connection", api);
  EXPECT_EQ(wrapped.text(), "voice connection: slow down");
  EXPECT_TRUE(wrapped.is(ErrorKind::service));
  ASSERT_NE(wrapped.api(), nullptr);
  EXPECT_EQ(wrapped.api()->code, "rate_limited");
  EXPECT_EQ(wrapped.api()->retry_after_ms, 1500);
  // The wrapped value is untouched.
  EXPECT_EQ(api.text(), "slow down");
}

// The latest prefix goes in front, so wrapping from the inside out reads from the outermost step
// to the cause. A network error has no service answer, hence the null api().
TEST(Error, WrapTwiceNestsPrefixes) {
  Error e = Wrap("upload interrupted", Error("connection reset", ErrorKind::network));
  e = Wrap("a.txt", e);
  EXPECT_EQ(e.text(), "a.txt: upload interrupted: connection reset");
  EXPECT_TRUE(e.is(ErrorKind::network));
  EXPECT_EQ(e.api(), nullptr);
}

Result<int> Half(int n) {
  if (n % 2) return Error("odd");
  return n / 2;
}

// Passes an error from a Result<int> on as a Status; `out` is written on success only.
Status Chain(int n, int* out) {
  auto r = Half(n);
  if (!r) return std::move(r).error();
  *out = *r;
  return Ok();
}

TEST(Result, ValueAndError) {
  int out = 0;
  EXPECT_TRUE(Chain(8, &out).ok());
  EXPECT_EQ(out, 4);
  Status s = Chain(3, &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "odd");
  EXPECT_EQ(Half(3).value_or(-1), -1);
}

// unique_ptr can't be copied, so the value has to be moved both into the Result and out of it.
TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace orvy
