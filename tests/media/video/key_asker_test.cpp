/*
 * Drives a KeyAsker with a fake clock and checks when it sends a key-frame request. Losses, page
 * requests and ticks each may ask, but a recent request holds them back, and a key-frame packet
 * changes what is allowed next. The first test replays timelines and compares the times of the
 * requests; the second checks that the return values agree with what was sent.
 */
#include "media/video/key_asker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/fake_clock.h"

namespace orvy::media {
namespace {

using testing::FakeClock;
using testing::Ms;

// One event per step at a time after the asker was made: "after0", "loss" (after 200 ms),
// "page", "key" or "tick"; the times of the requests sent are what counts.
struct Event {
  int at_ms;
  const char* what;
};

struct AskerCase {
  const char* name;
  std::vector<Event> events;
  // The full list of requests in order, so an extra one fails the case just as a missing one does.
  std::vector<int> asked_ms;
};

TEST(KeyAskerTest, Timelines) {
  std::vector<Event> frozen = {{0, "after0"}};
  // The waits between requests alternate between 400 and 1000 ms, and ticks 50 ms apart land
  // exactly on each due time.
  for (int t = 50; t <= 3000; t += 50) frozen.push_back({t, "tick"});
  const std::vector<AskerCase> cases = {
      {"two losses 150 ms apart ask once", {{1000, "loss"}, {1150, "loss"}}, {1000}},
      {"two losses 250 ms apart ask twice", {{1000, "loss"}, {1250, "loss"}}, {1000, 1250}},
      {"a page request 100 ms after a request waits", {{1000, "loss"}, {1100, "page"}}, {1000}},
      {"a key-frame packet in between lets the page ask", {{1000, "loss"}, {1050, "key"}, {1100, "page"}},
       {1000, 1100}},
      {"a page request 200 ms after a request asks", {{1000, "loss"}, {1200, "page"}}, {1000, 1200}},
      {"a frozen picture asks at 0.4, 1.4, 1.8 and 2.8 s", frozen, {0, 400, 1400, 1800, 2800}},
      {"a key-frame packet suppresses the quick retry", {{0, "after0"}, {100, "key"}, {400, "tick"}, {999, "tick"},
                                                         {1000, "tick"}},
       {0, 1000}},
  };
  for (const AskerCase& c : cases) {
    FakeClock clock;
    TimePoint start = clock.now();
    std::vector<int> asked;
    KeyAsker asker(clock.fn(), [&] {
      asked.push_back(int(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()));
    });
    for (const Event& e : c.events) {
      // Advance takes a step, not a time, so the offset becomes the distance from now; events must
      // therefore be in time order.
      clock.Advance(start + Ms(e.at_ms) - clock.now());
      std::string what = e.what;
      if (what == "after0") (void)asker.after(Duration{});
      if (what == "loss") (void)asker.after(KeyAsker::kLossGap);
      if (what == "page") (void)asker.broke();
      if (what == "key") asker.keyCame();
      if (what == "tick") (void)asker.retry();
    }
    EXPECT_EQ(asked, c.asked_ms) << c.name;
  }
}

TEST(KeyAskerTest, ReturnsWhetherItAsked) {
  FakeClock clock;
  int asks = 0;
  KeyAsker asker(clock.fn(), [&] { ++asks; });
  EXPECT_TRUE(asker.after(Duration{}));
  // No time has passed since the first request, so this falls inside the loss gap and the retry
  // below is also too early.
  EXPECT_FALSE(asker.after(KeyAsker::kLossGap));
  EXPECT_FALSE(asker.retry());
  clock.Advance(Ms(400));
  EXPECT_TRUE(asker.retry());
  EXPECT_EQ(asks, 2);
}

}  // namespace
}  // namespace orvy::media
