// Helpers for the estimator's tests: points on the two clocks in milliseconds, and the
// aiortc oracle runner.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/bwe/time.h"

namespace orvy::bwe::testing {

using std::chrono::milliseconds;
using std::chrono::microseconds;
using std::chrono::seconds;

// The local clock never reads zero (zero means "unset"), so test timelines start at 1000 s.
inline constexpr Duration kBase = seconds(1000);

inline LocalTime L(double ms) {
  return LocalTime(kBase + Duration(static_cast<int64_t>(ms * 1e6)));
}
inline ArrivalTime A(double ms) {
  return ArrivalTime(Duration(static_cast<int64_t>(ms * 1e6)));
}
inline Duration Ms(double ms) { return Duration(static_cast<int64_t>(ms * 1e6)); }

// Runs the aiortc oracle script with the given arguments and returns what it printed;
// empty on failure (the caller's assertions then fail).
inline std::string RunOracle(const std::string& args) {
  const char* src = std::getenv("ORVY_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/tests/internal/bwe" : "tests/internal/bwe";
  std::string cmd = "/usr/bin/python3 " + dir + "/aiortc_oracle.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return {};
  return out;
}

}  // namespace orvy::bwe::testing
