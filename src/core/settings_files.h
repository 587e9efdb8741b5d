// The settings folder and its files. Every settings file is replaced whole: the bytes
// go to a fresh file beside it, reach the disk, and are renamed over the old one, so a
// crash at any moment leaves either the old file or the new one, never a torn mix.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::core {

// Reads one environment variable (nullptr when unset); tests pass their own.
using Getenv = std::function<const char*(const char*)>;

// The folder that holds "config.json", "voice.json" and "app.json": ORVY_CONFIG_DIR when
// set and not empty, else "orvy" in the XDG configuration folder ($XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config). Fails only when there is no home folder.
Result<std::filesystem::path> SettingsDir(const Getenv& getenv);
Result<std::filesystem::path> SettingsDir();

// The whole file, or nothing when it is missing or cannot be read: both count as absent.
std::optional<std::string> ReadSettingsFile(const std::filesystem::path& path);

// Replaces the file with the bytes (mode 0600, also when an older file was wider), creating
// missing folders with mode 0700. On failure the old file is left as it was.
Status WriteSettingsFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvy::core
