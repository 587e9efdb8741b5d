// The small pieces the share's ladder, layers, session and loop have in common: condition
// timers (a zero TimePoint is "not running"), even picture sizes, a sender's reading as
// telemetry figures, and printf-style log lines.
#pragma once

#include <cstdio>
#include <string>

#include "media/base/clock.h"
#include "media/base/engine_telemetry.h"
#include "media/video/frame_meter.h"

namespace orvy::media::share {

inline bool Set(TimePoint t) { return t != TimePoint{}; }
// Starts the timer when the condition holds and it does not run; clears it when not.
inline void Run(TimePoint& since, bool condition, TimePoint now) {
  if (!condition) since = TimePoint{};
  else if (!Set(since)) since = now;
}
inline bool RanFor(TimePoint since, TimePoint now, Duration d) { return Set(since) && now - since >= d; }
inline int Even(int v) { return v - v % 2; }

inline FrameStats Stats(const MeterReading& m) {
  return {m.bits_per_second, static_cast<double>(m.fresh_fps), m.width, m.height, m.frames, m.key_frames, m.bytes};
}

template <class... T>
std::string Line(const char* format, T... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace orvy::media::share
