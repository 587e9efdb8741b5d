/*
 * Takes addresses apart: which scheme and host one names, whether that pair is the app's own, and
 * what escaped text spells. The app check compares parsed, lowercased parts, so letter case in the
 * address does not matter. Nothing here keeps state between calls.
 */
#include "platform/origin.h"

namespace orvy::platform {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An empty scheme means the address did not parse: o is filled only just before a successful
// return.
UrlOrigin OriginOf(std::string_view url) {
  UrlOrigin o;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return o;
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(url[i], i == 0)) return o;
  }
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme.push_back(Lower(url[i]));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {  // no authority ("about:blank", "mailto:x")
    o.scheme = std::move(scheme);
    return o;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // Brackets hold an IPv6 address, whose own colons would otherwise cut it: "[::1]:80" gives
  // "::1".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return o;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  o.scheme = std::move(scheme);
  for (char c : host) o.host.push_back(Lower(c));
  return o;
}

bool IsAppUrl(std::string_view url) {
  UrlOrigin o = OriginOf(url);
  return o.scheme == kAppScheme && o.host == kAppHost;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A malformed or cut-off escape stays as written. Output is not decoded again: "%2541" becomes
    // "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace orvy::platform
