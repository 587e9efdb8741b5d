/*
 * Builds the shell's paths as plain text from environment variables; no folder is created or
 * checked here. The web storage and upload folders prefer ORVY_CONFIG_DIR and then an XDG base,
 * the log uses the XDG base alone, and the analytics folder follows the settings folder. An empty
 * base is passed up as "", so callers must test for it before use.
 */
#include "shell/desktop/paths.h"

#include <string_view>

namespace orvy::shell {

namespace {

std::string Var(const Getenv& getenv, const char* name) {
  // An unset variable, an empty one and an empty getenv all read as "".
  const char* v = getenv ? getenv(name) : nullptr;
  return v != nullptr ? std::string(v) : std::string();
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be
// ignored), else the fallback below the home folder; "" without either.
std::string XdgDir(const Getenv& getenv, const char* var, std::string_view below_home) {
  std::string dir = Var(getenv, var);
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = Var(getenv, "HOME");
  if (home.empty()) return {};
  return home + "/" + std::string(below_home);
}

// With ORVY_CONFIG_DIR=/tmp/t, "uploads" gives /tmp/t/uploads, with no "Orvy" level; with only
// HOME=/home/u it gives /home/u/.cache/Orvy/uploads.
std::string InConfigOr(const Getenv& getenv, const char* xdg_var, std::string_view below_home,
                       std::string_view leaf) {
  std::string config = Var(getenv, "ORVY_CONFIG_DIR");
  if (!config.empty()) return config + "/" + std::string(leaf);
  std::string base = XdgDir(getenv, xdg_var, below_home);
  if (base.empty()) return {};
  return base + "/Orvy/" + std::string(leaf);
}

}  // namespace

std::string AnalyticsDir(const Getenv& getenv) {
  Result<std::filesystem::path> settings = core::SettingsDir(getenv);
  return settings.ok() ? (*settings / "analytics").string() : std::string();
}

std::string LogPath(const Getenv& getenv) {
  std::string base = XdgDir(getenv, "XDG_STATE_HOME", ".local/state");
  if (base.empty()) return {};
  return base + "/Orvy/Orvy.log";
}

std::string UploadsDir(const Getenv& getenv) { return InConfigOr(getenv, "XDG_CACHE_HOME", ".cache", "uploads"); }

std::string WebStorageDir(const Getenv& getenv) {
  return InConfigOr(getenv, "XDG_DATA_HOME", ".local/share", "webview");
}

std::string SheetStorageDir(const Getenv& getenv) { return InConfigOr(getenv, "XDG_DATA_HOME", ".local/share", "sheets"); }

}  // namespace orvy::shell
