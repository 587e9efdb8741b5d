// The one standard logger. Each line is "YYYY/MM/DD HH:MM:SS " and the text, written
// whole to standard error (which the shell redirects into the log file at start-up).
// By convention the text begins with an area word and a colon ("media: ", "upload: ").
// Text from outside lands in lines, so every line's control characters are escaped
// (EscapeControls) and the escaped text is cut to kLogLineMost bytes: a line of the log is
// always one line of ours, of a bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvy {

// The most of a line's text that is written, escapes counted; the rest is counted, not
// written.
inline constexpr size_t kLogLineMost = 8192;

void LogLine(std::string_view text);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Keeps the file behind standard error within `most` bytes while the program runs: a line
// that would take it past that begins the file anew, as a start-up does with a file over
// its limit. 0 (the default) leaves the file alone; so does standard error that is no
// regular file opened for appending.
void SetLogFileLimit(int64_t most);

}  // namespace orvy
