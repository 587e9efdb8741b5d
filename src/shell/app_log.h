// The log file of the run: standard output and standard error are pointed at it at start-up,
// so the one logger (common/log.h) and anything a library prints land there.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace orvy::shell {

// A log file larger than this is begun anew, at start-up and while running.
inline constexpr int64_t kLogLimit = 5 * 1024 * 1024;

// Does nothing for an empty path. Otherwise creates the folder when missing, deletes the
// file when larger than kLogLimit, opens it for appending (created with mode 0644) and points
// standard output and standard error at it; from then on the logger begins the file anew
// whenever a line would take it past kLogLimit. On a failure they are left as they were.
Status SetupAppLog(const std::string& path);

}  // namespace orvy::shell
