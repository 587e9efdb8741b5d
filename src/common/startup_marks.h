// Named moments of the program's start-up, in the order they happen: where the time until
// the page's first call goes, and the memory. The start-up benchmark reads them in its own
// process and prints a line per step; the program itself only records them. Any thread;
// recording reads the clock and the resident size, takes a short lock and copies the name,
// and only the first kStartupMarksMost are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvy {

inline constexpr size_t kStartupMarksMost = 64;

struct StartupMark {
  std::string step;
  int64_t at_ns = 0;     // CLOCK_MONOTONIC
  int64_t rss_kib = 0;   // the process's resident size then
};

// Records that `step` has just ended.
void MarkStartup(std::string_view step);
// Whether marks are still kept (a caller that must build a step's name asks first).
bool MarkingStartup();
// The marks so far, oldest first.
std::vector<StartupMark> StartupMarks();

}  // namespace orvy
