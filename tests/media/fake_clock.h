// A clock the test moves by hand. The code under test may read it on its own threads while
// the test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "media/base/clock.h"

namespace orvy::media::testing {

class FakeClock {
 public:
  media::Clock fn() {
    return [this] { return now(); };
  }
  media::TimePoint now() const { return now_.load(); }
  void Advance(media::Duration d) { now_.store(now_.load() + d); }  // only the test moves it

 private:
  std::atomic<media::TimePoint> now_{media::TimePoint{} + std::chrono::hours(1)};
};

inline std::chrono::milliseconds Ms(int64_t n) { return std::chrono::milliseconds(n); }

}  // namespace orvy::media::testing
