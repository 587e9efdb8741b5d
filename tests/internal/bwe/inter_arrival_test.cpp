#include "internal/bwe/inter_arrival.h"

#include <gtest/gtest.h>

#include <vector>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::A;
using testing::L;
using testing::Ms;

struct Pkt {
  double sentMs, arrivalMs;
  bool want;  // does this packet yield deltas
  double sendDelta = 0, arrivalDelta = 0;
};

void Group(const char* name, const std::vector<Pkt>& pkts) {
  InterArrival ia;
  for (size_t i = 0; i < pkts.size(); ++i) {
    const Pkt& p = pkts[i];
    auto d = ia.add(L(p.sentMs), A(p.arrivalMs), 1000);
    ASSERT_EQ(d.has_value(), p.want) << name << " packet " << i;
    if (d) {
      EXPECT_EQ(d->send, Ms(p.sendDelta)) << name << " packet " << i;
      EXPECT_EQ(d->arrival, Ms(p.arrivalDelta)) << name << " packet " << i;
    }
  }
}

TEST(InterArrival, Grouping) {
  // Two packets sent at the same instant share a group whatever their arrival; the
  // third, 10 ms later, closes it, and the fourth closes the pair.
  Group("same instant", {{0, 100, false}, {0, 180, false}, {10, 190, false},
                       {20, 200, true, 10, 10}});
  // Sent 1 ms apart and arriving 1 ms apart: one group until the send span exceeds 5 ms.
  Group("1 ms spacing", {{0, 100, false}, {1, 101, false}, {2, 102, false}, {3, 103, false},
                       {4, 104, false}, {5, 105, false},  // 5 ms span: still the first group
                       {6, 106, false},                    // 6 ms: starts the second
                       {7, 107, false}, {8, 108, false}, {9, 109, false}, {10, 110, false},
                       {11, 111, false}, {12, 112, true, 6, 6}});
  // Sent 6 ms after the group's first and 5 ms after its last, arriving 4 ms after its
  // completion: its arrival spacing is shorter than its send spacing, so it joins the
  // burst. The packet at 20 ms then closes a group whose last send time is 6 ms.
  Group("burst", {{0, 100, false}, {1, 101, false}, {6, 105, false},
                {20, 120, false}, {40, 140, true, 14, 15}});
  // The same packet arriving 6 ms after the completion is no burst: it starts a group.
  Group("not a burst", {{0, 100, false}, {1, 101, false}, {6, 107, false},
                      {20, 120, true, 5, 6}});
  // Not a burst either when it arrives 100 ms or more after the group's first arrival.
  Group("burst window", {{0, 100, false}, {1, 198, false}, {6, 200, false},
                       {20, 220, true, 5, 2}});
  // A packet sent before the group's first is ignored.
  Group("stale", {{10, 100, false}, {5, 101, false}, {20, 120, false}, {30, 130, true, 10, 20}});
}

TEST(InterArrival, ClockJumpClearsTheGrouping) {
  // The pair (0 → 10 ms sent, 100 → 3210 ms arrived) is 3.1 s longer in arrival than in
  // send: everything clears, and the packet that noticed starts afresh; the next pair
  // (its group and the following one) then needs a predecessor again.
  Group("jump", {{0, 100, false}, {10, 3210, false}, {20, 3220, false},
               {30, 3230, false}, {40, 3240, true, 10, 10}});
  // 2.9 s is within bounds.
  Group("no jump", {{0, 100, false}, {10, 3010, false}, {20, 3020, true, 10, 2910}});
}

TEST(InterArrival, Reordering) {
  // A burst member that arrived early pulls its group's completion (490) before the
  // previous group's (500); every later packet then sees a negative arrival delta and is
  // dropped. The third such pair in a row clears everything: the packet at 50 ms starts
  // a first group again.
  Group("three clear", {{0, 500, false}, {10, 510, false}, {11, 490, false},
                      {20, 600, false}, {30, 610, false}, {40, 620, false},
                      {50, 630, false}, {60, 640, false}, {70, 650, true, 10, 10}});
  // Two reorderings, then a good pair (a late packet of the stuck group moved its
  // completion to 505): the count starts over, so one more reordering does not clear.
  Group("count resets", {{0, 500, false}, {10, 510, false}, {11, 490, false},
                       {20, 600, false}, {30, 610, false},    // reordered twice
                       {12, 505, false}, {40, 620, true, 12, 5},
                       {41, 400, false}, {50, 700, false},    // reordered once
                       {42, 630, false}, {60, 710, true, 30, 125}});
}

}  // namespace
}  // namespace orvy::bwe
