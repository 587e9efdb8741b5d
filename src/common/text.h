// Small text helpers shared by every folder.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace orvy {

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args);

// A text quoted the way the system's "%q" messages show it: in double quotes, with
// backslash escapes for quotes, backslashes, control and invisible characters, and
// \xNN for bytes that are not UTF-8.
std::string Quote(std::string_view text);
// The same escapes without the quotes: outside text (a server's message, a stack's error)
// inside a log line, which then stays one line and shows what the text really holds.
std::string Escape(std::string_view text);

// What a log line needs of outside text: control characters (tab aside), line and
// paragraph separators and bytes that are not UTF-8 as the escapes Escape uses; the
// rest, quotes and backslashes included, as it is. The text then stays one line and
// cannot drive a terminal.
std::string EscapeControls(std::string_view text);
// The same, no longer than `most` bytes: it ends before the first character whose text
// (or escape) would not fit whole. *used is how much of the text it stands for.
std::string EscapeControls(std::string_view text, size_t most, size_t* used);

// Trims Unicode white space (as the page means it) from both ends.
std::string_view TrimSpace(std::string_view text);

// The text cut to at most n bytes at a character boundary, so no character is left
// half; a byte that is not UTF-8 counts as a character of its own.
std::string_view CutUTF8(std::string_view text, size_t n);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(std::string_view bytes);

}  // namespace orvy
