// The settings folder and its files. Every settings file is replaced whole: the bytes
// go to a fresh file beside it, reach the disk, and are renamed over the old one, so a
// crash at any moment leaves either the old file or the new one, never a torn mix.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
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

// The most a settings file may hold; ours are a few KB.
inline constexpr size_t kSettingsFileLimit = 4 << 20;

// The whole file, or nothing when it (or its folder) is missing. Another user could have
// written a file that is owned by someone else, writable by group or others, or in a folder
// that is (owned by someone but us or root, or writable by group or others): such a file is
// an error, and so is one that is no regular file (a FIFO, a device, a symbolic link) or
// larger than kSettingsFileLimit. Nothing is ever waited on. The error's text begins with
// the path.
Result<std::optional<std::string>> ReadSettingsFile(const std::filesystem::path& path);

// Replaces the file with the bytes (mode 0600, also when an older file was wider), creating
// missing folders with mode 0700 and narrowing the file's own folder to 0700 when it is
// ours. On failure the old file is left as it was.
Status WriteSettingsFile(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file with the bytes (mode 0600, also when an older file was wider) in its
// folder, which must exist and is left as it is. On failure the old file is left as it was
// and no temporary file remains.
Status ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files (".<name>.XXXXXX") of saves of one of `names` that a kill cut
// short, when last changed before `before`. Only regular files; failures are ignored.
// Returns how many went.
size_t RemoveStaleTempFiles(const std::filesystem::path& dir, std::initializer_list<std::string_view> names,
                            std::filesystem::file_time_type before);

}  // namespace orvy::core
