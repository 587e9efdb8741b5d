/*
 * Checks that RtpClock counts 90 kHz ticks from its first Stamp, across 32-bit wraps and
 * backwards, and that clocks left to choose their own base differ.
 */
#include "media/video/rtp_clock.h"

#include <gtest/gtest.h>

namespace orvy::media {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::seconds;

const TimePoint kEpoch = TimePoint{} + hours(5);

TEST(RtpClock, NinetyKilohertzFromTheFirstStamp) {
  struct Case {
    const char* name;
    uint32_t base;
    Duration since;
    uint32_t want;
  };
  // 12 µs is 1.08 ticks and counts as 1, while 11 µs is 0.99 and counts as 0.
  const Case cases[] = {
      {"the epoch is the base", 1000, {}, 1000},
      {"one tick is 11.1 µs", 0, microseconds(12), 1},
      {"within a tick", 0, microseconds(11), 0},
      {"one second", 7, seconds(1), 90007},
      // The 32-bit product wraps after 477 s; the clock must not.
      {"past 477 s", 0, seconds(478), 478u * 90000u},
      {"three days", 0, hours(72), static_cast<uint32_t>(uint64_t{72} * 3600 * 90000)},
      {"the sum wraps, as RTP time does", 0xffffff00u, seconds(1), static_cast<uint32_t>(0xffffff00ull + 90000)},
      {"before the epoch counts back", 1000, -microseconds(1000), 910},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpClock clock(c.base);
    // The first Stamp ties the base to kEpoch, so it has to come before the measured one.
    ASSERT_EQ(clock.Stamp(kEpoch), c.base);
    EXPECT_EQ(clock.Stamp(kEpoch + c.since), c.want);
  }
}

TEST(RtpClock, RandomBasesDiffer) {
  RtpClock a, b, c;
  EXPECT_FALSE(a.base() == b.base() && b.base() == c.base());
}

}  // namespace
}  // namespace orvy::media
