/*
 * Formats, escapes, trims and cuts text, with DecodeRune as the decoder under all the UTF-8
 * functions. It reports a malformed byte as length 0, and each caller gives its own answer: the
 * escapers write it as \xNN, CutUTF8 counts it as one character, ValidUTF8 replaces it and
 * TrimSpace stops there. EscapeControls picks what to escape by a narrower test of its own, then
 * has Escape write it.
 */
#include "common/text.h"
#include "common/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace orvy {

std::string VSprintf(const char* format, va_list args) {
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // pass that writes.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is the terminator, which lands on the string's own closing null. A format error
  // or an empty result has already returned an empty string.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or
// length 0 for a byte that does not start a valid, shortest-form sequence.
struct Rune {
  uint32_t cp;
  size_t len;
};

// i must be below s.size(), since the first byte is read unchecked. Later bytes go through cont,
// which checks the bounds, so a sequence cut off by the end of the text yields length 0.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  // 0xC0 and 0xC1 are left out as they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {uint32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    uint32_t cp = uint32_t(c & 0x0F) << 12 | uint32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Refuses overlong forms such as E0 80 80, and surrogates: ED A0 80 would give 0xD800.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp = uint32_t(c & 0x07) << 18 | uint32_t(b(1) & 0x3F) << 12 |
                  uint32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // The lead byte alone does not settle the range: F4 90 80 80 would give 0x110000, past the
    // last code point.
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
    return {cp, 4};
  }
  return {0, 0};
}

// Characters shown as escapes rather than as themselves: spaces other than ASCII
// space, format characters, private use and noncharacters.
bool Invisible(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80) return false;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kRanges) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

}  // namespace

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (r.len == 0) {
      uint8_t byte = static_cast<uint8_t>(text[i]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      // Only the bad byte is skipped, so a valid character right after it is still decoded.
      ++i;
      continue;
    }
    uint32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (!Invisible(cp)) {
      out.append(text.substr(i, r.len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            out += "\\x";
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0xF]);
          } else {
            int digits = cp < 0x10000 ? 4 : 8;
            out += digits == 4 ? "\\u" : "\\U";
            for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(cp >> (4 * d)) & 0xF]);
          }
      }
    }
    i += r.len;
  }
  return out;
}

std::string Quote(std::string_view text) { return '"' + Escape(text) + '"'; }

std::string EscapeControls(std::string_view text) { return EscapeControls(text, std::string_view::npos, nullptr); }

// Unescaped characters gather in a run from plain to i, copied in one piece when an escape
// interrupts it or the loop ends. With most 3, "a", newline, "b" gives a\n, which is three bytes,
// and *used is 2.
std::string EscapeControls(std::string_view text, size_t most, size_t* used) {
  std::string out;
  out.reserve(std::min(text.size(), most));
  size_t plain = 0;  // the start of the run not yet copied
  size_t i = 0;
  // Escapes are counted as they are written: a text of controls grows fourfold or more.
  auto fits = [&](size_t n) { return out.size() + (i - plain) + n <= most; };
  while (i < text.size()) {
    Rune r = DecodeRune(text, i);
    size_t len = r.len == 0 ? 1 : r.len;
    // Each character caught here is also one that Escape rewrites, so none slips through as
    // itself.
    bool control = r.len == 0 || (r.cp < 0x20 && r.cp != '\t') || (r.cp >= 0x7F && r.cp <= 0x9F) ||
                   r.cp == 0x2028 || r.cp == 0x2029;
    if (!control) {
      if (!fits(len)) break;
      i += len;
      continue;
    }
    std::string escaped = Escape(text.substr(i, len));
    if (!fits(escaped.size())) break;
    out.append(text.substr(plain, i - plain));
    out += escaped;
    i += len;
    plain = i;
  }
  out.append(text.substr(plain, i - plain));
  // This counts bytes of the input, not of the output, so a caller can go on from there.
  if (used) *used = i;
  return out;
}

namespace {

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text.
std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    Rune r = DecodeRune(text, start);
    if (r.len == 0 || !IsUnicodeSpace(r.cp)) break;
    start += r.len;
  }
  size_t end = text.size();
  // UTF-8 is decoded forwards, so each round steps back over at most three continuation bytes to
  // find where the last character begins.
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    Rune r = DecodeRune(text, k);
    // The sequence must end exactly at end; a space followed by a stray continuation byte is
    // therefore kept.
    if (r.len == 0 || k + r.len != end || !IsUnicodeSpace(r.cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string_view CutUTF8(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t end = 0;
  while (end < text.size()) {
    Rune r = DecodeRune(text, end);
    size_t len = r.len == 0 ? 1 : r.len;
    // With n = 3, a one-byte letter followed by a three-byte character is cut to the letter, as 1
    // + 3 exceeds 3.
    if (end + len > n) break;
    end += len;
  }
  return text.substr(0, end);
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    if (r.len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, r.len));
      i += r.len;
    }
  }
  return out;
}

}  // namespace orvy
