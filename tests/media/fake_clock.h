// A clock the test moves by hand.
#pragma once

#include <chrono>

#include "media/base/clock.h"

namespace orvy::media::testing {

class FakeClock {
 public:
  media::Clock fn() {
    return [this] { return now_; };
  }
  media::TimePoint now() const { return now_; }
  void Advance(media::Duration d) { now_ += d; }

 private:
  media::TimePoint now_ = media::TimePoint{} + std::chrono::hours(1);
};

inline std::chrono::milliseconds Ms(int64_t n) { return std::chrono::milliseconds(n); }

}  // namespace orvy::media::testing
