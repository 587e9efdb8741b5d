// The synchronous pipe under open answers.
#include "core/pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace orvy::core {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, AWriteReturnsOnlyOnceItsBytesWereRead) {
  Pipe p;
  auto writing = std::async(std::launch::async, [&] { return p.Write("abcdefgh"); });
  // Eight bytes are on offer and nothing has read them, so the writer must still be blocked after
  // 50 ms; a pipe that buffered would have returned by then.
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout);
  char buf[3];
  std::string got;
  // The three-byte buffer forces one write to be drained by several reads, at best 3, 3 and 2
  // bytes.
  while (got.size() < 8) {
    Result<size_t> n = p.Read(buf);
    ASSERT_TRUE(n.ok());
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_TRUE(writing.get().ok());
  // Closing without an error is a plain end of input: the next read succeeds with 0 bytes.
  p.CloseWrite();
  EXPECT_EQ(p.Read(buf).value(), 0u);
}

TEST(Pipe, ClosingEitherSideEndsTheOther) {
  Pipe p;
  auto writing = std::async(std::launch::async, [&] { return p.Write("never read"); });
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout);
  p.CloseRead(Error("the request ended"));
  Status st = writing.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "the request ended");
  // The reason given to CloseRead stays, so a later write fails with it too instead of waiting for
  // a reader.
  EXPECT_EQ(p.Write("more").error().text(), "the request ended");

  Pipe q;
  q.CloseWrite(Error("disk gone"));
  char buf[4];
  EXPECT_EQ(q.Read(buf).error().text(), "disk gone");
}

}  // namespace
}  // namespace orvy::core
