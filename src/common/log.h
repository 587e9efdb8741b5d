// The one standard logger. Each line is "YYYY/MM/DD HH:MM:SS " and the text, written
// whole to standard error (which the shell redirects into the log file at start-up).
// By convention the text begins with an area word and a colon ("media: ", "upload: ").
#pragma once

#include <string_view>

namespace orvy {

void LogLine(std::string_view text);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvy
