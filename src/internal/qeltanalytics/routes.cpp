// Route templates: the plan's route patterns and request paths in one form, and the
// matching of a path against the plan's templates.
#include "internal/qeltanalytics/plan.h"

namespace orvy::qeltanalytics {

namespace {

// Bounds the whole input, method and host included. A longer path makes NormRoute fail, so Match
// answers "(other)" for it.
constexpr size_t kMaxPattern = 512;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsName(std::string_view s) {
  if (s.empty() || !(IsLetter(s[0]) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(IsLetter(c) || IsDigit(c) || c == '_')) return false;
  }
  return true;
}

// One or more URL path characters or %XX escapes; ":" only after the first character.
bool IsLiteral(std::string_view s) {
  static constexpr std::string_view kMarks = "._~!$&'()+,;=@-";
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsLetter(c) || IsDigit(c) || kMarks.find(c) != std::string_view::npos || (c == ':' && i > 0)) continue;
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool IsHostChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
}

// Empty pieces are kept: "/a/" gives "", "a" and "", so a trailing slash still counts when
// segments are compared. The views point into s and must not outlive it.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool NormRoute(std::string_view pattern, std::string& out) {
  std::string_view s = pattern;
  size_t space = s.find_first_of(" \t");
  if (space != std::string_view::npos && space >= 1) {
    bool method = true;
    for (char c : s.substr(0, space)) method = method && c >= 'A' && c <= 'Z';
    if (method) {
      s = s.substr(space);
      // min turns npos into the length, so a method followed by nothing but blanks leaves an empty
      // string, which then fails the slash test.
      s = s.substr(std::min(s.find_first_not_of(" \t"), s.size()));
    }
  }
  size_t slash = s.find('/');
  if (slash == std::string_view::npos || pattern.size() > kMaxPattern) return false;
  for (char c : s.substr(0, slash)) {
    if (!IsHostChar(c)) return false;
  }
  std::vector<std::string_view> segs = SplitSlash(s.substr(slash + 1));
  std::string t;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    t += '/';
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}' && IsName(seg.substr(1, seg.size() - 2))) {
      t += ':';
      t += seg.substr(1, seg.size() - 2);
      continue;
    }
    if ((seg.size() >= 2 && seg[0] == ':' && IsName(seg.substr(1))) || IsLiteral(seg)) {
      t += seg;
      continue;
    }
    // From here on only the last segment can pass. An inner empty segment, as in "/a//b", fails,
    // while "/a/{$}" comes out as "/a/", the same as a plain trailing slash.
    if (i + 1 != segs.size()) return false;
    bool rest = seg.size() > 5 && seg.front() == '{' && seg.substr(seg.size() - 4) == "...}" &&
                IsName(seg.substr(1, seg.size() - 5));
    if (seg == "*" || rest) {
      t += '*';
    } else if (!(seg.empty() || seg == "{$}")) {
      return false;
    }
  }
  out = std::move(t);
  return true;
}

// One test is enough: "42" is all digits, "run-8f14e45f" has eight hex characters in a row, and
// "order-2024-summary" has more than 15 characters with both a digit and a letter. "v2" passes
// none of them.
bool IdLike(std::string_view s) {
  if (s.empty()) return false;
  bool all_digits = true, digit = false, letter = false;
  int hex_run = 0, longest_hex = 0;
  for (char c : s) {
    all_digits = all_digits && IsDigit(c);
    digit = digit || IsDigit(c);
    letter = letter || IsLetter(c);
    hex_run = IsHex(c) ? hex_run + 1 : 0;
    longest_hex = std::max(longest_hex, hex_run);
  }
  return all_digits || IsUUID(s) || longest_hex >= 8 || (s.size() > 15 && digit && letter);
}

bool MatchSegs(const std::vector<std::string_view>& tmpl, const std::vector<std::string_view>& path) {
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (i >= path.size()) return false;
    std::string_view t = tmpl[i];
    if (t == "*") return i + 1 == tmpl.size();
    if (!t.empty() && t[0] == ':') {
      if (path[i].empty()) return false;
    } else if (t != path[i]) {
      return false;
    }
  }
  return tmpl.size() == path.size();
}

std::string Plan::Match(std::string_view path) const {
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  std::string norm;
  if (!NormRoute(path, norm)) return "(other)";
  std::vector<std::string_view> segs = SplitSlash(norm);
  std::vector<std::string> owned(segs.begin(), segs.end());
  // A folded id can meet a parameter or a wildcard but never a literal template segment.
  for (auto& seg : owned) {
    if (!seg.empty() && seg != "*" && seg[0] != ':' && IdLike(seg)) seg = ":id";
  }
  // The views are taken after the folding, because assigning to a string can move its buffer.
  std::vector<std::string_view> p(owned.begin(), owned.end());
  // The first match in plan order wins, and the answer is the template, so nothing of the path's
  // own text is returned.
  for (const auto& t : templates) {
    if (!t.empty() && MatchSegs(SplitSlash(t), p)) return t;
  }
  return "(other)";
}

}  // namespace orvy::qeltanalytics
