/*
 * Checks which frame counters ReplayWindow treats as replayed, first on hand-picked edges and then
 * against SetModel, a slow but obvious model. Both are used the same way: ask Replayed first, and
 * call Saw only for a counter that was not replayed.
 */
#include "media/sealing/replay_window.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace orvy::media {
namespace {

// The window as a plain set of every opened counter, pruned the long way.
class SetModel {
 public:
  bool Replayed(uint32_t c) const {
    // The sum is taken in 64 bits: 0xFFFFFFFF + 4096 would wrap to 4095 in 32 bits and make the
    // newest counter look too old.
    return (known_ && uint64_t{c} + 4096 < uint64_t{high_}) || seen_.count(c) != 0;
  }
  void Saw(uint32_t c) {
    seen_.insert(c);
    if (!known_ || c > high_) high_ = c;
    known_ = true;
    if (seen_.size() > 8192) {
      // Only counters that the window test already refuses are erased, so pruning changes no
      // answer.
      for (auto it = seen_.begin(); it != seen_.end();) {
        it = uint64_t{*it} + 4096 < uint64_t{high_} ? seen_.erase(it) : std::next(it);
      }
    }
  }

 private:
  std::set<uint32_t> seen_;
  uint32_t high_ = 0;
  bool known_ = false;
};

TEST(ReplayWindow, Edges) {
  struct Step {
    uint32_t counter;
    bool replayed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each step not replayed is recorded as opened
  };
  const uint32_t top = 0xFFFFFFFF;
  // After 5000 the oldest counter still accepted is 904. In the last case 1 and 16385 would share
  // a slot in a ring of 8192, and 16385 is inside the window below 20000, so a leftover mark would
  // refuse it wrongly.
  const Case cases[] = {
      {"same counter twice", {{7, false}, {7, true}}},
      {"4097 below the highest", {{5000, false}, {5000 - 4097, true}}},
      {"4096 below the highest", {{5000, false}, {5000 - 4096, false}, {5000 - 4096, true}}},
      {"older counters inside the window", {{10, false}, {3, false}, {9, false}, {3, true}}},
      {"first counter may be anything", {{top, false}, {top, true}}},
      {"near 2^32", {{top, false}, {top - 4096, false}, {top - 4097, true}, {top - 1, false}}},
      {"a small counter far below", {{top, false}, {0, true}, {4096, true}}},
      {"a jump past the ring keeps no stale slot", {{1, false}, {20000, false}, {1, true}, {1 + 2 * 8192, false}}},
  };
  for (const Case& c : cases) {
    ReplayWindow w;
    for (const Step& s : c.steps) {
      EXPECT_EQ(w.Replayed(s.counter), s.replayed) << c.name << " at " << s.counter;
      if (!s.replayed) w.Saw(s.counter);
    }
  }
}

// Random walks of counters (mostly rising, with reordering, repeats and jumps, some near
// 2^32) decide exactly as the plain set does.
TEST(ReplayWindow, AgreesWithTheSetOfOpenedCounters) {
  std::mt19937_64 rng(12345);
  for (uint32_t start : {0u, 100000u, 0xFFFFFFFFu - 60000u}) {
    ReplayWindow w;
    SetModel m;
    uint64_t c = start;
    for (int i = 0; i < 50000; ++i) {
      int pick = static_cast<int>(rng() % 100);
      uint64_t next = c;
      // c is 64 bits wide, so rising past 2^32 cannot wrap before the clamp below, and each step
      // back is limited to c so that it stops at 0.
      if (pick < 60) {
        next = c + 1;
      } else if (pick < 85) {
        next = c - std::min<uint64_t>(c, rng() % 5000);  // late or repeated
      } else if (pick < 95) {
        next = c + rng() % 10000;  // a jump
      } else {
        next = c - std::min<uint64_t>(c, 4090 + rng() % 12);  // around the window's edge
      }
      next = std::min<uint64_t>(next, 0xFFFFFFFF);
      uint32_t counter = static_cast<uint32_t>(next);
      bool replayed = m.Replayed(counter);
      ASSERT_EQ(w.Replayed(counter), replayed) << "step " << i << " counter " << counter;
      if (!replayed) {
        w.Saw(counter);
        m.Saw(counter);
      }
      // Late counters do not pull the walk back, so the offsets are taken from its highest point.
      c = std::max(c, next);
    }
  }
}

}  // namespace
}  // namespace orvy::media
