// Release versions as the updater compares them: dotted numbers with an optional leading "v".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/version.h"

namespace orvy::shell {

// Drops one leading "v"; splits at "." into at most three parts (the third keeps any further
// dots); each part, trimmed of white space, is a decimal integer or counts as 0; missing
// parts are 0. "1.2.3.4" reads as 1.2.0, "1.2.3-beta" as 1.2.0, "" as 0.0.0.
std::array<int64_t, 3> VersionParts(std::string_view version);

// Whether b is newer than a: the first differing part decides; equal is not newer.
bool NewerVersion(std::string_view a, std::string_view b);

// Whether an announced version is worth a feed check: newer than the running build and, when
// a build is staged (non-empty), newer than that too.
bool WorthFetching(std::string_view announced, std::string_view staged, std::string_view running = kVersion);

}  // namespace orvy::shell
