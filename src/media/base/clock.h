// The time source of the pure media components. Every time decision reads an injected
// clock so tests drive timelines without waiting; the real one is monotonic, so a change
// of the wall clock never delays or hurries a key switch.
#pragma once

#include <chrono>
#include <functional>

namespace orvy::media {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Clock = std::function<TimePoint()>;

// The process's monotonic clock.
Clock SteadyClock();

}  // namespace orvy::media
