#include "internal/qeltanalytics/frames.h"

#include <cxxabi.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <cstdlib>
#include <memory>

#include "internal/qeltanalytics/scrub.h"

namespace orvy::qeltanalytics {
namespace {

constexpr std::string_view kAnon = "(anonymous namespace)";

bool IsLowerName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !(s[0] >= '0' && s[0] <= '9');
}

void EraseAll(std::string& s, std::string_view open, char close) {
  size_t at;
  while ((at = s.find(open)) != std::string::npos) {
    size_t end = s.find(close, at + open.size());
    s.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
}

// The compiler's clone suffixes, mangled (".cold", ".isra.0") or demangled (" [clone .cold]").
void DropClones(std::string& s) {
  EraseAll(s, " [clone ", ']');
  for (bool again = true; again;) {
    again = false;
    for (std::string_view suffix : {".cold", ".isra", ".constprop", ".part", ".lto_priv"}) {
      size_t at = s.rfind(suffix);
      if (at == std::string::npos || at == 0) continue;
      size_t end = at + suffix.size();
      if (end < s.size() && s[end] == '.') {
        size_t k = end + 1;
        while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
        if (k > end + 1) end = k;
      }
      if (end == s.size()) {
        s.erase(at);
        again = true;
      }
    }
  }
}

// "{lambda(int)#3}" -> "{lambda}", so renumbered lambdas keep their name.
void FoldLambdas(std::string& s) {
  size_t at = 0;
  while ((at = s.find("{lambda(", at)) != std::string::npos) {
    size_t k = at + 8;
    int depth = 1;
    while (k < s.size() && depth > 0) {
      if (s[k] == '(') ++depth;
      if (s[k] == ')') --depth;
      ++k;
    }
    size_t close = s.find('}', k);
    if (close == std::string::npos) break;
    s.replace(at, close + 1 - at, "{lambda}");
    at += 8;
  }
}

std::string Demangle(const std::string& name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// Each byte one character, as in the scrubber, so no byte of outside text is special.
RE2::Options Latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// A C++ reading of a function's full name. The "package path" is the leading run of
// namespaces (lower-case names and "(anonymous namespace)", as this code base writes them);
// the symbol is the rest: classes and the function. Parameter lists, template arguments,
// "[abi:...]" tags, a leading return type and the compiler's clone suffixes are dropped and
// lambda numbers folded, so the symbol stays the same between builds.
std::pair<std::string, std::string> GoSymbol(std::string_view full) {
  std::string s(full);
  DropClones(s);
  EraseAll(s, "[abi:", ']');
  FoldLambdas(s);
  // Keep only depth-0 text, cutting at the function's parameter list; "(anonymous
  // namespace)" is a name, not a list.
  std::string flat;
  int angle = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, kAnon.size(), kAnon) == 0) {
      if (angle == 0) flat += kAnon;
      i += kAnon.size() - 1;
      continue;
    }
    char c = s[i];
    if (angle == 0 && c == '(' && flat.size() >= 8 && flat.compare(flat.size() - 8, 8, "operator") == 0 &&
        s.compare(i, 2, "()") == 0) {
      flat += "()";
      ++i;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == '(' && angle == 0) {
      // The enclosing function's list in a local name ("F(int)::{lambda}") is skipped;
      // the function's own ends the name.
      int depth = 0;
      size_t k = i;
      for (; k < s.size(); ++k) {
        if (s[k] == '(') ++depth;
        if (s[k] == ')' && --depth == 0) break;
      }
      if (k >= s.size() || s.compare(k + 1, 2, "::") != 0) break;
      i = k;
    } else if (angle == 0) {
      flat += c;
    }
  }
  // A leading return type ("void orvy::x::F") is no part of the name.
  size_t space = std::string::npos;
  for (size_t i = 0; i < flat.size(); ++i) {
    if (flat.compare(i, kAnon.size(), kAnon) == 0) {
      i += kAnon.size() - 1;
    } else if (flat[i] == ' ') {
      space = i;
    }
  }
  if (space != std::string::npos) flat.erase(0, space + 1);
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t to = flat.find("::", from);
    parts.push_back(flat.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) break;
    from = to + 2;
  }
  size_t ns = 0;
  while (ns + 1 < parts.size() && (IsLowerName(parts[ns]) || parts[ns] == kAnon)) ++ns;
  if (ns == 0) return {"", std::string(full)};
  std::string package, symbol;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string& to = i < ns ? package : symbol;
    if (!to.empty()) to += "::";
    to += parts[i];
  }
  return {package, symbol};
}

Frame MakeFrame(std::string_view function, std::string_view file, int line, std::string_view module,
                std::string_view pkg) {
  Frame frame{std::string(function), GoSymbol(function).first, std::string(file), line, false};
  auto under = [&](std::string_view root) {
    const std::string& m = frame.module;
    return m == root || (m.size() > root.size() && m.compare(0, root.size(), root) == 0 &&
                         m.compare(root.size(), 2, "::") == 0);
  };
  bool own = !pkg.empty() && under(pkg);
  frame.in_app = !own && (frame.module == "main" || (!module.empty() && under(module)));
  return frame;
}

CrashText ParseCrash(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }
  CrashText out;
  std::string_view first = std::string_view(t).substr(0, t.find('\n'));
  size_t a = first.find_first_not_of(" \t\r\n\v\f");
  if (a != std::string_view::npos) {
    out.message = std::string(first.substr(a, first.find_last_not_of(" \t\r\n\v\f") + 1 - a));
  }
  static const RE2 header(R"((?m)^thread [0-9]+ [^\n]*\[running[^\n]*\]:$)", Latin1());
  static const RE2 pair(R"((?m)^(\S.*?)(?:\([^()]*\))?\n\t(\S+?)(?::([0-9]+))?(?: .*)?$)", Latin1());
  re2::StringPiece whole(t), found;
  if (!header.Match(whole, 0, whole.size(), RE2::UNANCHORED, &found, 1)) return out;
  size_t start = static_cast<size_t>(found.data() - t.data()) + found.size();
  if (start < t.size() && t[start] == '\n') ++start;
  size_t end = t.find("\n\n", start);
  re2::StringPiece block(t.data() + start, (end == std::string::npos ? t.size() : end) - start);
  std::string function, file, line;
  while (RE2::FindAndConsume(&block, pair, &function, &file, &line)) {
    if (function.rfind("created by ", 0) == 0) continue;
    int number = 0;
    if (!line.empty() && line.size() < 10) number = std::atoi(line.c_str());
    out.frames.push_back(MakeFrame(Demangle(function), file, number));
  }
  return out;
}

std::pair<std::string, std::string> Fingerprint(std::string_view kind, std::string_view type,
                                                const std::vector<std::string>& lines) {
  std::string source = Scrub("qfp1");
  for (std::string_view part : {kind, type}) {
    source += '\n';
    source += Scrub(part);
  }
  if (lines.empty()) source += '\n';
  for (const std::string& line : lines) {
    source += '\n';
    source += Scrub(line);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string fp;
  for (int i = 0; i < 16; ++i) {
    fp += kHex[digest[i] >> 4];
    fp += kHex[digest[i] & 15];
  }
  return {source, fp};
}

}  // namespace orvy::qeltanalytics
