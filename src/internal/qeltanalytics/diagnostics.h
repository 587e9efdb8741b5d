// The diagnostics bundle's own pieces: what it reads of this computer and of the log file,
// how it removes personal names, and how it is shared (the log halved while the service
// finds it too big) with its failures as the short texts the page knows. The gathering
// from the app's own state is the shell's.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "internal/qeltanalytics/json.h"
#include "internal/qeltanalytics/qeltanalytics.h"

namespace orvy::qeltanalytics {

inline constexpr std::string_view kNameMark = "<name>";
inline constexpr size_t kLogTailBytes = 512 * 1024;
inline constexpr size_t kLogTailLines = 4000;
inline constexpr std::chrono::seconds kDiagnosticsTime{45};

// The bundle as it is shared.
struct Diagnostics {
  std::string from;  // the account line; only for a share under the user's name
  bool named = false;
  OrderedJson data;  // an object, numbers kept as written, names removed
};

// The value read with numbers kept as written; null for empty or invalid text.
OrderedJson DecodeNumbersKept(std::string_view text);

// Every text and object key with each name replaced by "<name>", without regard to case
// (Unicode folding). Names are trimmed; those under 3 characters and repeats are skipped;
// the longest is tried first; a word boundary stands only beside an ASCII word character.
OrderedJson WithoutNames(const OrderedJson& value, const std::vector<std::string>& names);

// The words of a text split at white space.
std::vector<std::string> Words(std::string_view text);
// The user's short name (after the last backslash) and each word of the full name, then the
// host name without ".local"; each left out when empty.
std::vector<std::string> NamesOf(std::string_view user, std::string_view full_name, std::string_view host);
// NamesOf this process's user (getpwuid_r, the GECOS full name before its first comma) and
// host.
std::vector<std::string> ComputerNames();

struct LogTail {
  std::vector<std::string> lines;
  std::string note;  // why there are none: no log file, or it could not be read
};
// The last whole lines of at most the last 512 KiB of the file, invalid UTF-8 replaced,
// carriage returns and empty lines dropped, at most 4000.
LogTail ReadLogTail(const std::string& path);

// "os", "version", "build", "kernel", "model", "cpu" (each only when read) and "memory_mb".
OrderedJson SystemInfo();

// "name @username (id)", its parts left out as they are empty or the same.
std::string AccountLine(std::string_view display_name, std::string_view username, std::string_view id);

// The page's text for a failed share: "diagnostics: unavailable", "failed", "offline",
// "too_big" or "share_cap".
Error DiagnosticsError(const ShareError& error);

using ShareFn = std::function<ShareResult(const Shared& shared, CancelPtr cancel,
                                          std::chrono::steady_clock::time_point deadline)>;
// Shares the bundle within 45 s from now, halving its "log" (keeping the newer lines) on
// each "too_big" while there are lines left. The share id, or one of the page's texts.
Result<std::string> ShareDiagnostics(const ShareFn& share, Diagnostics bundle, const std::string& message,
                                     CancelPtr cancel = nullptr);

}  // namespace orvy::qeltanalytics
