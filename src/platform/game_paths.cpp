#include "platform/game_paths.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvy::platform {

namespace {

constexpr std::string_view kLibrary = "/steamapps/common/";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool RuntimeFolder(std::string_view folder) {
  return folder.starts_with("Proton") || folder.starts_with("SteamLinuxRuntime") || folder == "Steamworks Shared";
}

// A Windows path of the runtime's prefix as a path of this system: only the "Z:" drive is
// the root of the file system; anything else stays unknown ("").
std::string UnixPath(std::string_view arg) {
  std::string s(arg);
  if (s.size() >= 2 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':') s.erase(0, 2);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s.starts_with('/') ? s : std::string();
}

}  // namespace

bool InSteamLibrary(std::string_view path) { return Lower(path).find(kLibrary) != std::string::npos; }

std::string SteamFolder(std::string_view path) {
  size_t at = Lower(path).find(kLibrary);
  if (at == std::string::npos) return "";
  std::string_view rest = path.substr(at + kLibrary.size());
  return std::string(rest.substr(0, rest.find('/')));
}

std::string GamePathOf(const std::string& exe, std::string_view cmdline) {
  if (!RuntimeFolder(SteamFolder(exe))) return exe;
  // The runtime's own programs (the loader, its wine) come first; the game is the first
  // argument that names a file of the library outside them.
  bool first = true;
  while (!cmdline.empty()) {
    size_t end = cmdline.find('\0');
    std::string_view arg = cmdline.substr(0, end);
    cmdline = end == std::string_view::npos ? std::string_view() : cmdline.substr(end + 1);
    if (std::exchange(first, false)) continue;
    std::string path = UnixPath(arg);
    if (!path.empty() && InSteamLibrary(path) && !RuntimeFolder(SteamFolder(path))) return path;
  }
  return "";
}

bool GameCategory(std::string_view categories) {
  while (!categories.empty()) {
    size_t end = categories.find(';');
    std::string_view c = categories.substr(0, end);
    if (c.ends_with("Game")) return true;
    categories = end == std::string_view::npos ? std::string_view() : categories.substr(end + 1);
  }
  return false;
}

std::string BareName(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace orvy::platform
