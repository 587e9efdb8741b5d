// Stack frames and fingerprints: a function's name split into its namespace and a symbol
// that stays the same between builds, frames marked as the application's own, the crash
// text read back at the next start, and the hash that groups reports into issues.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvy::qeltanalytics {

struct Frame {
  std::string function;  // the full name as handed in
  std::string module;    // its namespace part
  std::string file;
  int line = 0;
  bool in_app = false;
};

// The application's namespace, and the analytics client's own, which never counts as the
// application's even though it lies under it.
inline constexpr std::string_view kAppModule = "orvy";
inline constexpr std::string_view kClientPackage = "orvy::qeltanalytics";

// A mangled name or a type's name (typeid) demangled; the name itself when it is neither.
std::string Demangled(const char* name);
// (namespace part, symbol) of a demangled C++ name; see frames.cpp for the reading.
std::pair<std::string, std::string> GoSymbol(std::string_view name);

Frame MakeFrame(std::string_view function, std::string_view file, int line,
                std::string_view module = kAppModule, std::string_view pkg = kClientPackage);

struct CrashText {
  std::string message;
  std::vector<Frame> frames;  // innermost first
};
// Any text gives a message and frames or none; mangled names are demangled here, never in
// the signal handler that wrote them.
CrashText ParseCrash(std::string_view text);

// (the source text, the 32 lowercase hex digits) of kind, type and at most five frame lines.
std::pair<std::string, std::string> Fingerprint(std::string_view kind, std::string_view type,
                                                const std::vector<std::string>& lines);

}  // namespace orvy::qeltanalytics
