// Where the shell keeps its files outside the settings folder. Each reads the environment
// through a Getenv (tests pass their own) and answers "" when no folder can be found.
#pragma once

#include <string>

#include "core/settings_files.h"

namespace orvy::shell {

using core::Getenv;

// The log file: "Orvy.log" in "Orvy" of the XDG state folder ($XDG_STATE_HOME when it is an
// absolute path, else $HOME/.local/state).
std::string LogPath(const Getenv& getenv);

// The analytics client's folder: "analytics" in the settings folder (core::SettingsDir);
// "" without one.
std::string AnalyticsDir(const Getenv& getenv);

// The staged uploads: "uploads" in $ORVY_CONFIG_DIR when set and not empty, else "uploads"
// in "Orvy" of the XDG cache folder ($XDG_CACHE_HOME when absolute, else $HOME/.cache).
std::string UploadsDir(const Getenv& getenv);

// The web view's storage of the page: "webview" in $ORVY_CONFIG_DIR when set and not empty,
// else "webview" in "Orvy" of the XDG data folder ($XDG_DATA_HOME when absolute, else
// $HOME/.local/share). A throw-away settings folder thus keeps the page's storage apart too.
std::string WebStorageDir(const Getenv& getenv);
// The app windows' web storage, beside the page's and apart from it.
std::string SheetStorageDir(const Getenv& getenv);

}  // namespace orvy::shell
