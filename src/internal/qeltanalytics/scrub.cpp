/*
 * Replaces personal and secret data in text by running an ordered list of rules, each over the
 * output of the one before. A rule is an RE2 pattern that either replaces its matches outright or
 * only proposes candidates, which a decision function accepts, widens, narrows or skips after
 * looking at the bytes around them. RunScan drives those decisions and copies the untouched text
 * between replacements. The order matters because several patterns would accept each other's data,
 * and an earlier placeholder puts it out of their reach. JSON scrubbing and message normalizing go
 * through the same list.
 */
#include "internal/qeltanalytics/scrub.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "internal/qeltanalytics/plan.h"

namespace orvy::qeltanalytics {
namespace {

// Positions are byte positions; a long text stays well inside ptrdiff_t.
using Pos = std::ptrdiff_t;

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// False for the bytes of non-ASCII characters, so where a decision looks for a letter or digit
// beside a candidate, an accented letter counts as a boundary.
bool IsAlnum(char c) { return IsDecimal(c) || IsAlpha(c); }
bool IsHexDigit(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The byte at i under a predicate; false outside the text.
bool At(std::string_view t, Pos i, bool (*pred)(char)) {
  return i >= 0 && i < static_cast<Pos>(t.size()) && pred(t[i]);
}

// The first ASCII byte at or after start for which stop holds; bytes of non-ASCII
// characters never stop it.
template <typename Stop>
Pos Span(std::string_view t, Pos start, Stop stop) {
  Pos n = static_cast<Pos>(t.size());
  for (Pos i = start; i < n; ++i) {
    if (IsAscii(t[i]) && stop(t[i])) return i;
  }
  return n;
}

// An empty text fails, so callers need no length test of their own: in "name." the part after the
// dot is no extension.
bool AllOf(std::string_view t, bool (*pred)(char)) {
  return !t.empty() && std::all_of(t.begin(), t.end(), pred);
}

// Latin-1, so each byte of a non-ASCII character is one character for the pattern: in
// UTF-8 mode an invalid byte would not match "[^\x00-\x7f]" and an address would slip by.
std::unique_ptr<RE2> Compile(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // The budget of 64 MiB covers the compiled program and the automaton states RE2 builds while
  // matching. A pattern too large for it fails ok() and aborts below.
  options.set_max_mem(64 << 20);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) std::abort();  // the patterns are ours; a bad one is a build fault
  return re;
}

// What a scan decision answers: replace [r, next) by the placeholder when r >= 0, and
// search on from next.
struct Decision {
  Pos r = -1;
  Pos next = 0;
  std::string placeholder;
};
Decision Skip(Pos next) { return {-1, next, {}}; }

// s and e are offsets into both views, which works because lowering changes ASCII bytes in place
// and keeps the length. copied is also the limit for a decision that reaches left of s: what lies
// before it is already in the output and cannot be replaced again.
struct Scan {
  std::string_view text;   // the text itself
  std::string_view lower;  // its ASCII-lowered copy when the rule asks for one
  Pos copied = 0;          // everything before this is already emitted
  Pos s = 0, e = 0;        // the candidate
  Pos size() const { return static_cast<Pos>(text.size()); }
};

using Decide = std::function<Decision(const Scan&)>;

// With decide set the rule runs as a scan and placeholder is ignored; without it every match
// becomes placeholder. RE2 reads a backslash in a replacement as a group reference, so
// placeholders are written without any.
struct Rule {
  std::unique_ptr<RE2> re;
  std::string placeholder;  // pattern rule
  Decide decide;            // scan rule
  bool lowered = false;
  bool light_skips = false;
};

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// For "key=ab x" the key rule matches bytes 0 to 4 and its decision is to replace 4 to 6. "key="
// and "<secret>" are emitted, copied becomes 6, the search goes on from there, and the tail " x"
// is added at the end.
std::string RunScan(const Rule& rule, std::string_view text) {
  std::string lowered_copy;
  std::string_view hay = text;
  if (rule.lowered) {
    lowered_copy = Lowered(text);
    hay = lowered_copy;
  }
  std::string out;
  Scan scan{text, hay};
  Pos n = scan.size();
  Pos d = 0;
  while (d <= n) {
    // The pattern sees only the rest of the text, so "^" means the search position.
    re2::StringPiece rest(hay.data() + d, static_cast<size_t>(n - d));
    re2::StringPiece m;
    if (!rule.re->Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) break;
    scan.s = d + (m.data() - rest.data());
    scan.e = scan.s + static_cast<Pos>(m.size());
    // The pattern cannot see anything before d, so a decision that cares about the byte before s
    // has to look it up in the full text.
    Decision decision = rule.decide(scan);
    if (decision.r >= 0) {
      out.append(text.substr(scan.copied, decision.r - scan.copied));
      out.append(decision.placeholder);
      scan.copied = decision.next;
    }
    // Every decision moves on; this only guards the loop against a decision that would not.
    d = std::max(decision.next, d + 1);
  }
  if (scan.copied == 0) return std::string(text);
  out.append(text.substr(scan.copied));
  return out;
}

std::string RunRule(const Rule& rule, std::string_view text) {
  if (rule.decide) return RunScan(rule, text);
  std::string out(text);
  // GlobalReplace takes matches from left to right without overlap, and no neighbouring byte is
  // checked for these rules.
  RE2::GlobalReplace(&out, *rule.re, rule.placeholder);
  return out;
}

// --- Decisions ---

Decision WordDecision(const Scan& x, std::string_view stops, bool alnum_before) {
  // Keeps the keyword and replaces only the value: "api_key=abc&x=1" becomes
  // "api_key=<secret>&x=1". A value that is missing or starts with one of stops leaves the text as
  // it is. alnum_before refuses a keyword that is the tail of a longer word.
  Pos n = x.size();
  if (x.e >= n || stops.find(x.text[x.e]) != std::string_view::npos) return Skip(x.s + 1);
  if (alnum_before && At(x.text, x.s - 1, IsAlnum)) return Skip(x.s + 1);
  Pos from = x.e, to;
  char first = x.text[x.e];
  if (first == '"' || first == '\'') {
    // A quoted value may hold spaces and runs to the next quote of the same kind; both quotes
    // stay. Without a closing quote everything to the end of the text is replaced.
    from = x.e + 1;
    size_t q = x.text.find(first, static_cast<size_t>(from));
    to = q == std::string_view::npos ? n : static_cast<Pos>(q);
  } else {
    to = Span(x.text, from, [](char c) { return IsSpace(c) || c == '&' || c == '"' || c == '\''; });
  }
  if (to == from) return Skip(x.s + 1);
  return {from, to, "<secret>"};
}

// A path segment with a ":line" or ":line:col" suffix that does not start it: where the
// suffix starts, or the segment's size.
size_t PositionSuffix(std::string_view seg) {
  auto digits_back = [&](size_t end) {  // start of the digit run ending at end
    size_t i = end;
    while (i > 0 && IsDecimal(seg[i - 1])) --i;
    return i;
  };
  // Works from the right. In "main.go:42:7" a is the start of "7" and one is its colon; b then
  // finds "42" with a colon before it, so the cut falls before ":42:7". A colon at index 0 starts
  // no suffix, so ":42" stays whole.
  size_t a = digits_back(seg.size());
  if (a == seg.size() || a == 0 || seg[a - 1] != ':') return seg.size();
  size_t one = a - 1;
  size_t b = digits_back(one);
  if (b < one && b > 0 && seg[b - 1] == ':' && b - 1 > 0) return b - 1;
  return one > 0 ? one : seg.size();
}

// With an extension the whole stem must be an id: "8f14e45f.js:10" becomes ":id.js:10", but
// "chunk-8f14e45f.js" stays. Without one the looser IdLike decides, so "run-8f14e45f" does fold.
// The position suffix is cut off first, since its colon would make the extension test fail.
std::string FoldSegment(std::string_view seg) {
  size_t cut = PositionSuffix(seg);
  std::string_view core = seg.substr(0, cut), suffix = seg.substr(cut);
  size_t dot = core.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && AllOf(core.substr(dot + 1), IsAlnum)) {
    if (PureID(core.substr(0, dot))) return ":id" + std::string(core.substr(dot)) + std::string(suffix);
    return std::string(seg);
  }
  if (!core.empty() && IdLike(core)) return ":id" + std::string(suffix);
  return std::string(seg);
}

// Extends the match to the first blank, quote, parenthesis or brace, then gives back trailing
// punctuation, so the full stop of a sentence stays outside. It returns a replacement even when
// FoldURL changes nothing, which moves the search past the whole URL. strchr also finds the NUL
// that ends its string, so a NUL byte ends a URL too.
Decision UrlDecision(const Scan& x) {
  Pos end = Span(x.text, x.e, [](char c) { return IsSpace(c) || std::strchr("\"'(){}|\\^`", c) != nullptr; });
  while (end > x.e && std::strchr(".,;:!", x.text[end - 1]) != nullptr) --end;
  return {x.s, end, FoldURL(x.text.substr(x.s, end - x.s), static_cast<size_t>(x.e - x.s))};
}

// The lowered pattern finds the folder in any case; the checks on the original text decide which
// spellings count. A name followed by a separator gives "~/" and takes the separator with it, and
// a name that ends the path gives "~".
Decision HomeDecision(const Scan& x) {
  const std::string_view t = x.text;
  Pos n = x.size();
  if (t[x.s] != '/') {  // a drive letter, ":\users\"
    if (At(t, x.s - 1, IsAlnum)) return Skip(x.s + 1);
    Pos name_end = Span(t, x.e, [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr;
    });
    // A folder name here may hold spaces, so it is read up to the next backslash. If none follows,
    // its end is uncertain and the fallback stops at a space: "C:\Users\some user\x" gives "~/x",
    // but "C:\Users\some left" gives "~ left".
    if (name_end > x.e && name_end < n && t[name_end] == '\\') return {x.s, name_end + 1, "~/"};
    Pos word_end = Span(t, x.e, [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ' ||
             std::strchr("\\/:*?\"<>|", c) != nullptr;
    });
    if (word_end > x.e) return {x.s, word_end, "~"};
    return Skip(x.s + 1);
  }
  // In "C:/Users/" the pattern matches only from the slash, so the drive is picked up by reaching
  // back two bytes, provided they have not been emitted yet and no letter or digit stands before
  // them.
  bool drive = x.s >= 2 && x.s - 2 >= x.copied && IsAlpha(t[x.s - 2]) && t[x.s - 1] == ':' &&
               !At(t, x.s - 3, IsAlnum);
  Pos name_end = Span(t, x.e, [](char c) { return IsSpace(c) || std::strchr("/\\\"'<>", c) != nullptr; });
  std::string_view matched = t.substr(x.s, x.e - x.s);
  bool users_form = x.lower[x.s + 1] == 'u';
  // Without a drive the case must be exact: "/Users/" is taken as a home folder, while "/users/42"
  // is a usual route and stays. After "~" the path is already relative to a home, so it is left
  // alone.
  if (name_end == x.e || (users_form && !drive && matched != "/Users/") || (!users_form && matched != "/home/") ||
      (!drive && x.s > 0 && t[x.s - 1] == '~')) {
    return Skip(x.s + 1);
  }
  Pos from = drive ? x.s - 2 : x.s;
  if (name_end < n && t[name_end] == '/') return {from, name_end + 1, "~/"};
  return {from, name_end, "~"};
}

bool IsIPv6(std::string_view t) {
  // Even "::" has two colons, so fewer cannot be IPv6. The 45-byte limit leaves room in buf for
  // the NUL that inet_pton needs.
  if (t.empty() || t.size() > 45 || std::count(t.begin(), t.end(), ':') < 2) return false;
  char buf[46];
  std::memcpy(buf, t.data(), t.size());
  buf[t.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET6, buf, addr) == 1;
}

Decision IPv6Decision(const Scan& x) {
  auto trim = [](char c) { return c == '.' || c == ':'; };
  Pos s = x.s, e = x.e;
  Pos te = e, ts = s;
  while (te > s && trim(x.text[te - 1])) --te;
  while (ts < e && trim(x.text[ts])) ++ts;
  // A run of nothing but dots and colons is trimmed past itself from both sides; the max makes the
  // last try empty instead of negative.
  Pos both_end = std::max(ts, te);
  // The widest form comes first, so a "::" at either end is kept when it belongs to the address.
  // The trimmed forms deal with punctuation: for "a::1." the second try is the first to parse.
  const std::pair<Pos, Pos> tries[] = {{s, e}, {s, te}, {ts, e}, {ts, both_end}};
  for (auto [a, b] : tries) {
    // The neighbour test protects code names: in "std::string" the run "d::" parses as an address,
    // but the "t" before it refuses it.
    if (b > a && IsIPv6(x.text.substr(a, b - a)) && !At(x.text, a - 1, IsAlnum) && !At(x.text, b, IsAlnum)) {
      return {a, b, "<ip>"};
    }
  }
  return Skip(e);
}

Decision IPv4Decision(const Scan& x) {
  std::string_view quad = x.text.substr(x.s, x.e - x.s);
  if (At(x.text, x.s - 1, IsAlnum) || At(x.text, x.e, IsAlnum)) return Skip(x.s + 1);
  int value = 0;
  for (char c : quad) {
    if (c == '.') {
      value = 0;
    } else if ((value = value * 10 + (c - '0')) > 255) {
      return Skip(x.s + 1);
    }
  }
  std::string_view after = quad.substr(quad.find('.'));
  if (after.find_first_not_of(".0") == std::string_view::npos) return Skip(x.s + 1);
  return {x.s, x.e, "<ip>"};
}

Decision Standalone(const Scan& x, const char* placeholder) {
  if (At(x.text, x.s - 1, IsAlnum) || At(x.text, x.e, IsAlnum)) return Skip(x.s + 1);
  return {x.s, x.e, placeholder};
}

// Walks class characters from start with single separators between them, at most `max` of
// them, and checks what it has collected at the end of every group; the latest position
// that passed is replaced.
Decision Grouped(const Scan& x, bool (*cls)(char), std::string_view seps, size_t max,
                 bool (*check)(std::string_view), const char* placeholder) {
  // In "4111 1111 1111 1111 ok" the digits collected after the fourth group pass CardCheck, so
  // passed marks that point and the walk ends at "o". For an IBAN the walk goes on into following
  // words, whose letters make the later checks fail, yet the earlier passed position stands.
  const std::string_view t = x.text;
  Pos n = x.size(), i = x.s, passed = -1;
  std::string got;
  while (i < n) {
    char c = t[i];
    if (cls(c)) {
      // Reaching max inside a group stops the walk before that group's end, so an overlong run is
      // never cut to a valid length: 20 digits in a row are no card.
      if (got.size() == max) break;
      got.push_back(c);
      ++i;
      if (!At(t, i, cls) && check(got)) passed = i;
    } else if (seps.find(c) != std::string_view::npos && i > x.s && cls(t[i - 1]) && At(t, i + 1, cls)) {
      ++i;
    } else {
      break;
    }
  }
  if (passed < 0) return Skip(x.s + 1);
  return {x.s, passed, placeholder};
}

bool CardCheck(std::string_view digits) { return digits.size() >= 13 && LuhnValid(digits); }

Decision IdentityDecision(const Scan& x) {
  const std::string_view t = x.text;
  Pos n = x.size();
  if (At(t, x.s - 1, IsDecimal)) return Skip(x.s + 1);
  // Both "YYMMDD-NNNN" and "YYYYMMDD-NNNN" shapes are tried. For "19121212-1212" width 6 finds a
  // digit where the separator should be; width 8 finds "-", takes the last six digits before it
  // and the four after, "1212121212", and their Luhn sum is 20.
  for (Pos width : {6, 8}) {
    Pos sep = x.s + width, end = sep + 5;
    if (end > n || (t[sep] != '-' && t[sep] != '+') || At(t, end, IsDecimal)) continue;
    if (!AllOf(t.substr(x.s, width), IsDecimal) || !AllOf(t.substr(sep + 1, 4), IsDecimal)) continue;
    std::string check(t.substr(sep - 6, 6));
    check.append(t.substr(sep + 1, 4));
    if (!LuhnValid(check)) continue;
    std::string_view month = std::string_view(check).substr(2, 2), day = std::string_view(check).substr(4, 2);
    // The strings have two digits each, so comparing them as text is the same as comparing
    // numbers. Days 61 to 91 pass as well as 1 to 31. The other way in needs no date: six digits,
    // "-" and a third digit of at least 2.
    bool dated = month >= "01" && month <= "12" && ((day >= "01" && day <= "31") || (day >= "61" && day <= "91"));
    bool organisation = width == 6 && t[sep] == '-' && check[2] >= '2';
    if (dated || organisation) return {x.s, end, "<id-number>"};
  }
  return Skip(x.s + 1);
}

// "YYYY-MM-DD" of years 1900 to 2099 at i, not followed by a digit or "-".
bool DateAt(std::string_view t, Pos i) {
  Pos n = static_cast<Pos>(t.size());
  if (i + 10 > n) return false;
  std::string_view d = t.substr(i, 10);
  auto two = [&](size_t k) { return (d[k] - '0') * 10 + (d[k + 1] - '0'); };
  // The digits are checked before two() does arithmetic on them. The day is not measured against
  // the month, so "2024-02-31" counts as a date.
  for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDecimal(d[k])) return false;
  }
  if (d[4] != '-' || d[7] != '-') return false;
  int century = two(0), month = two(5), day = two(8);
  if (century != 19 && century != 20) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  return i + 10 == n || (t[i + 10] != '-' && !IsDecimal(t[i + 10]));
}

// Collects digits with blanks, hyphens and parentheses between them and asks for at least 8
// digits, plus either a leading "+" or a separator before the last digit. "070-123 45 67" passes
// with ten digits; "12345678" does not. last_end keeps trailing separators out of the replacement.
// A "+" further on ends the run and so becomes the start of its own candidate.
Decision PhoneDecision(const Scan& x) {
  const std::string_view t = x.text;
  Pos n = x.size();
  if (At(t, x.s - 1, IsAlnum)) return Skip(x.s + 1);
  bool plus = t[x.s] == '+';
  Pos i = plus ? x.s + 1 : x.s, last_end = -1;
  int digits = 0, seps = 0, seps_before_last = 0;
  bool at_date = false;
  while (i < n) {
    char c = t[i];
    if (IsDecimal(c)) {
      // Tested only where a digit run starts, so a longer number that happens to contain a date's
      // digits is not split.
      if (!At(t, i - 1, IsDecimal) && DateAt(t, i)) {
        at_date = true;
        break;
      }
      ++digits;
      last_end = i + 1;
      seps_before_last = seps;
      ++i;
    } else if (c == ' ' || c == '-' || c == '(' || c == ')') {
      ++seps;
      ++i;
    } else {
      break;
    }
  }
  if (digits >= 8 && (plus || seps_before_last > 0)) return {x.s, last_end, "<phone>"};
  // A date is stepped over whole, so the next search does not take it apart.
  Pos next = at_date ? std::min(i + 10, n) : i;
  return Skip(std::max(next, x.s + 1));
}

// Mixed case does not count and neither do one or two letters, because random tokens produce such
// pieces easily.
bool WordLike(std::string_view part) {
  if (part.size() <= 2) return false;
  bool lower = std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  bool upper = std::all_of(part.begin(), part.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return lower || upper;
}

// Tells a camel-case name from a random token by its share of lower-case letters, at least three
// for each run of capitals. "HTTPServer" has one run, "HTTPS", and five lower-case letters, so it
// passes. Three or more separate digit runs fail.
bool IdentifierText(std::string_view t) {
  int cap_runs = 0, digit_runs = 0, lowers = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    bool upper = t[i] >= 'A' && t[i] <= 'Z';
    if (upper && (i == 0 || !(t[i - 1] >= 'A' && t[i - 1] <= 'Z'))) ++cap_runs;
    if (IsDecimal(t[i]) && (i == 0 || !IsDecimal(t[i - 1]))) ++digit_runs;
    if (t[i] >= 'a' && t[i] <= 'z') ++lowers;
  }
  return cap_runs >= 1 && lowers >= 3 * cap_runs && digit_runs < 3;
}

// Takes a run of at least 32 token characters that mixes digits and letters and does not read as
// words. A refused run is skipped whole, so its tails are not tried.
Decision TokenDecision(const Scan& x) {
  std::string_view cand = x.text.substr(x.s, x.e - x.s);
  // A stack line's "+0x1f" offset is no part of a token.
  size_t off = cand.rfind("+0x");
  if (off != std::string_view::npos && AllOf(cand.substr(off + 3), IsHexDigit)) cand = cand.substr(0, off);
  // Counts the pieces between "/", "-" and "_" that look like words. Two or more mark a path or a
  // hyphenated name, which stays readable.
  int word_like = 0;
  size_t from = 0;
  while (from <= cand.size()) {
    size_t to = cand.find_first_of("/-_", from);
    if (to == std::string_view::npos) to = cand.size();
    if (WordLike(cand.substr(from, to - from))) ++word_like;
    from = to + 1;
  }
  // A UUID is left to its own rule: light mode keeps UUIDs, and this rule would otherwise
  // take them as tokens.
  if (cand.size() < 32 || !Mixed(cand) || word_like >= 2 || IdentifierText(cand) || IsUUID(cand)) {
    return Skip(x.e);
  }
  Pos end = x.s + static_cast<Pos>(cand.size());
  // Base64 padding is no "=" of a name=value pair: splitting there would keep the whole
  // token in clear as the "name".
  size_t eq = cand.find('=', 1);
  // In "session=<token>" only the part after "=" is replaced, provided the name starts with a
  // letter and has only letters, digits and "_". The search for a later byte other than "=" is
  // what sets padding apart.
  if (eq != std::string_view::npos && cand.find_first_not_of('=', eq) != std::string_view::npos && IsAlpha(cand[0]) &&
      std::all_of(cand.begin(), cand.begin() + eq, [](char c) { return IsAlnum(c) || c == '_'; })) {
    return {x.s + static_cast<Pos>(eq) + 1, end, "<blob>"};
  }
  return {x.s, end, "<blob>"};
}

Rule Pattern(const char* re, const char* placeholder, bool light_skips = false) {
  Rule rule;
  rule.re = Compile(re);
  rule.placeholder = placeholder;
  rule.light_skips = light_skips;
  return rule;
}

Rule ScanRule(const char* re, bool lowered, Decide decide, bool light_skips = false) {
  Rule rule;
  rule.re = Compile(re);
  rule.decide = std::move(decide);
  rule.lowered = lowered;
  rule.light_skips = light_skips;
  return rule;
}

// Narrow rules come before broad ones. A card number with spaces, an identity number or a
// hyphenated hardware address of digits would also pass the phone rule, which therefore runs after
// theirs, and the general blob and number rules run last. A new rule must also leave the earlier
// placeholders intact.
std::vector<Rule> BuildRules() {
  std::vector<Rule> rules;
  rules.push_back(Pattern(R"((?:[A-Za-z0-9._%+-]|[^\x00-\x7f])+(?:@|%40))"
                          R"((?:[A-Za-z0-9-]|[^\x00-\x7f])+(?:\.(?:[A-Za-z0-9-]|[^\x00-\x7f])+)*)"
                          R"(\.(?:[^\x00-\x7f]|[A-Za-z](?:[A-Za-z]|[^\x00-\x7f]))(?:[A-Za-z]|[^\x00-\x7f])*)",
                          "<email>", true));
  // The third dotted part is optional, so a token that was cut off before it is still caught.
  rules.push_back(Pattern(R"(eyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{8,}(?:\.[A-Za-z0-9_-]*)?)", "<secret>"));
  rules.push_back(ScanRule("(?:bearer|basic) ", true, [](const Scan& x) { return WordDecision(x, " ", true); }));
  // The keyword may end a longer name ("api_key="), which is caught too.
  rules.push_back(ScanRule("(?:key|token|secret|password|passwd|auth)=", true,
                           [](const Scan& x) { return WordDecision(x, " &", false); }));
  rules.push_back(ScanRule("[A-Za-z][A-Za-z0-9+.-]*://", false, UrlDecision));
  rules.push_back(ScanRule(R"([a-z]:\\users\\|/users/|/home/)", true, HomeDecision));
  rules.push_back(
      Pattern("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", "<uuid>", true));
  rules.push_back(ScanRule("[0-9A-Fa-f:.]+", false, IPv6Decision));
  rules.push_back(ScanRule(R"([0-9]{1,3}(?:\.[0-9]{1,3}){3})", false, IPv4Decision));
  // Six two-digit groups are too few for an IPv6 address without "::", so the IPv6 rule leaves
  // these for this one.
  rules.push_back(ScanRule("[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5}", false,
                           [](const Scan& x) { return Standalone(x, "<ip>"); }));
  rules.push_back(ScanRule("[A-Za-z]{2}[0-9]{2}", false, [](const Scan& x) {
    if (At(x.text, x.s - 1, IsAlnum)) return Skip(x.s + 1);
    return Grouped(x, IsAlnum, " ", 34, IbanValid, "<iban>");
  }));
  // The pattern offers any digit; the check keeps the walk from starting in the middle of a
  // number. A letter directly before is accepted.
  rules.push_back(ScanRule("[0-9]", false, [](const Scan& x) {
    if (At(x.text, x.s - 1, IsDecimal)) return Skip(x.s + 1);
    return Grouped(x, IsDecimal, " -", 19, CardCheck, "<card>");
  }));
  rules.push_back(ScanRule("[0-9]{6}", false, IdentityDecision));
  rules.push_back(ScanRule(R"([0-9+(])", false, PhoneDecision, true));
  rules.push_back(Pattern("[0-9A-Fa-f]{32,}", "<blob>"));
  rules.push_back(ScanRule("[A-Za-z0-9+/=_-]+", false, TokenDecision));
  rules.push_back(Pattern("[0-9]{9,}", "<number>", true));
  return rules;
}

const std::vector<Rule>& Rules() {
  // A local static is built by the first caller while other threads wait, and RE2 objects may be
  // matched from several threads at once.
  static const std::vector<Rule> rules = BuildRules();
  return rules;
}

}  // namespace

bool Mixed(std::string_view t) {
  return std::any_of(t.begin(), t.end(), IsDecimal) && std::any_of(t.begin(), t.end(), IsAlpha);
}

// Stricter than IdLike: the whole text must be the id, with no punctuation except in a UUID. Eight
// hex characters are enough even without a digit, while other letters need a digit among them and
// a length of 16.
bool PureID(std::string_view t) {
  return AllOf(t, IsDecimal) || IsUUID(t) || (t.size() > 7 && AllOf(t, IsHexDigit)) ||
         (t.size() >= 16 && AllOf(t, IsAlnum) && Mixed(t));
}

bool LuhnValid(std::string_view digits) {
  if (!AllOf(digits, IsDecimal)) return false;
  int sum = 0;
  bool twice = false;
  // Goes from the right and doubles every second digit; a doubled value above 9 loses 9, so 7
  // gives 14 and then 5. "4111111111111111" adds up to 30 and is valid.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int v = *it - '0';
    if (twice && (v *= 2) > 9) v -= 9;
    sum += v;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool IbanValid(std::string_view t) {
  if (t.size() < 15 || !AllOf(t, IsAlnum)) return false;
  // The first four characters go to the end, as the IBAN check requires; the length test above
  // makes substr(4) valid.
  std::string moved = std::string(t.substr(4)) + std::string(t.substr(0, 4));
  int rest = 0;
  for (char c : moved) {
    if (IsDecimal(c)) {
      rest = (rest * 10 + (c - '0')) % 97;
    } else {
      // A letter stands for two digits, A for 10 up to Z for 35, hence the factor 100. Reducing at
      // each step keeps rest below 97, so a text of any length cannot overflow.
      int v = (c | 0x20) - 'a' + 10;
      rest = (rest * 100 + v) % 97;
    }
  }
  return rest == 1;
}

// "host/users/42?tab=1" becomes "host/users/:id". Everything up to the first slash after authority
// is copied as it is, so the slashes of "://" are not taken for the start of the path.
std::string FoldURL(std::string_view url, size_t authority) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t slash = authority <= url.size() ? url.find('/', authority) : std::string_view::npos;
  if (slash == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, slash + 1));
  std::string_view path = url.substr(slash + 1);
  size_t from = 0;
  while (true) {
    size_t to = path.find('/', from);
    out += FoldSegment(path.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    if (to == std::string_view::npos) break;
    out += '/';
    from = to + 1;
  }
  return out;
}

std::string ScrubAs(std::string_view text, bool light) {
  std::string out(text);
  for (const Rule& rule : Rules()) {
    if (light && rule.light_skips) continue;
    out = RunRule(rule, out);
  }
  return out;
}

std::string Scrub(std::string_view text) { return ScrubAs(text, false); }

OrderedJson ScrubAll(const OrderedJson& value, bool light) {
  if (value.is_string()) return ScrubAs(value.get_ref<const std::string&>(), light);
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    // Each key is scrubbed by itself, apart from its value. The recursion goes one call deeper for
    // every level of nesting.
    for (const auto& [key, item] : value.items()) out[ScrubAs(key, light)] = ScrubAll(item, light);
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(ScrubAll(item, light));
    return out;
  }
  return value;
}

std::string Normalize(std::string_view text) {
  // release() gives up ownership and the patterns are never deleted, so they stay usable while
  // other statics are destroyed at exit.
  static const auto* space = Compile(R"([ \t\n\r\f\v]+)").release();
  static const auto* dquoted = Compile(R"("(?:[^"\\]|\\(?s:.))*")").release();
  static const auto* hex = Compile(R"(\b0[xX][0-9A-Fa-f]+)").release();
  static const auto* number = Compile(R"(\b[0-9]+\b)").release();
  static const Rule* squoted =
      new Rule(ScanRule("'[^']*'", false, [](const Scan& x) { return Standalone(x, "<str>"); }));
  // Scrubbing comes first, because its rules need the original digits and quotes that the steps
  // below replace. Then "retry 3 of 5:  "abc"" ends as "retry <n> of <n>: <str>".
  std::string out = Scrub(text);
  RE2::GlobalReplace(&out, *space, " ");
  // Every blank is a space by now, so trimming spaces is enough. A text of blanks alone becomes
  // empty.
  size_t a = out.find_first_not_of(' ');
  out = a == std::string::npos ? std::string() : out.substr(a, out.find_last_not_of(' ') - a + 1);
  RE2::GlobalReplace(&out, *dquoted, "<str>");
  // An apostrophe inside a word opens no string: in "can't open 'x.txt'" the first match follows
  // an "n" and is skipped, and the next one gives "can't open <str>".
  out = RunScan(*squoted, out);
  RE2::GlobalReplace(&out, *hex, "<hex>");
  // The word boundaries leave digits inside names alone, as in "item42".
  RE2::GlobalReplace(&out, *number, "<n>");
  return out;
}

}  // namespace orvy::qeltanalytics
