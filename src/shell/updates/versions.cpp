/*
 * Reads version texts into three integers and orders them by those integers alone. NewerVersion
 * compares what VersionParts yields, and WorthFetching asks it about the running build first and
 * the staged one second.
 */
#include "shell/updates/versions.h"

#include <charconv>

#include "common/text.h"
#include "common/version.h"

namespace orvy::shell {

namespace {

// A whole decimal integer with an optional sign; anything else (or out of range) is 0.
int64_t PartValue(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what turns
  // "3-beta" into 0 instead of 3.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::array<int64_t, 3> VersionParts(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::array<int64_t, 3> parts{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    parts[i] = PartValue(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

bool NewerVersion(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a), pb = VersionParts(b);
  for (int i = 0; i < 3; ++i) {
    // The comparison is numeric: 1.10.0 is newer than 1.9.5, since 10 > 9.
    if (pa[i] != pb[i]) return pb[i] > pa[i];
  }
  return false;
}

bool WorthFetching(std::string_view announced, std::string_view staged, std::string_view running) {
  if (!NewerVersion(running, announced)) return false;
  return staged.empty() || NewerVersion(staged, announced);
}

}  // namespace orvy::shell
