/*
 * Escapes text byte by byte: what the place in the URL allows is copied, the rest goes through
 * Percent, so a UTF-8 character yields one escape per byte.
 */
#include "core/escape.h"

namespace orvy::core {

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void Percent(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned first: a negative char would shift to a negative index.
  auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

}  // namespace

std::string EscapePathSegment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A segment like ".." would be resolved as a step up the path, so it becomes "%2E%2E"; "a.b"
  // keeps its dot.
  bool dots_only = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
  for (char c : value) {
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (c == '.' && dots_only) keep = false;
    if (keep) {
      out.push_back(c);
    } else {
      Percent(out, c);
    }
  }
  return out;
}

std::string EscapeQueryValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      // A literal plus becomes "%2B", so the two stay distinct.
      out.push_back('+');
    } else {
      Percent(out, c);
    }
  }
  return out;
}

}  // namespace orvy::core
