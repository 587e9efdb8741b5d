// Fetching one build of the release feed into a private temporary file, checked against
// the feed's size and SHA-256 before anyone looks inside.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/result.h"
#include "releases/release.h"
#include "shell/updates/progress.h"
#include "shell/updates/updater_setup.h"

namespace orvy::shell {

inline constexpr std::string_view kSafetyCheck = "the update didn't pass Orvy's safety check, so nothing was installed";

// The safety-check text, a blank and the cause in parentheses.
Error FailedCheck(const Error& cause);
// Whether the error is one of FailedCheck's.
bool IsFailedCheck(const Error& err);

// The URL's extension (its text from the last dot, when no slash follows), kept only when
// it is 1 to 8 letters or digits after the dot.
std::string URLExtension(std::string_view url);

// The names of the updater's private folders in the temporary folder:
// "<prefix><pid>-XXXXXX", mode 0700, the pid the process's that made them.
inline constexpr std::string_view kDownloadPrefix = "orvy-update-";
inline constexpr std::string_view kImagePrefix = "orvy-dmg-";

// The download's path once its size and digest are the feed's; nothing is left on failure.
// The feed entry's signature (which covers its size) is checked before anything is fetched,
// and what earlier runs left behind goes first.
Result<std::string> DownloadAsset(const releases::Asset& asset, const std::string& version,
                                  const UpdaterSetup& setup, const ProgressCounter::Report& progress);
// GETs at most size + 1 bytes of the URL into the file "download<extension>" (mode 0600) of
// a new private folder; an answer whose length says it is larger is refused at its head.
Result<std::string> DownloadTemp(const std::string& url, int64_t size, const UpdaterSetup& setup,
                                 const ProgressCounter::Report& progress);
// Removes a download and its private folder.
void RemoveDownload(const std::string& path);
// A new private folder (0700) "<parent>/<prefix><pid>-XXXXXX".
Result<std::string> PrivateTempFolder(const std::string& parent, std::string_view prefix);
// Removes the updater's folders that processes of this user which have ended left in `dir`:
// entries "<prefix><pid>-..." that are folders of ours. Each is removed below the folder held
// open, never following a link, and only when it is still the folder that was checked;
// `checked` runs between the check and the removal (tests).
void RemoveLeftovers(const std::string& dir, std::initializer_list<std::string_view> prefixes,
                     const std::function<void(const std::string& name)>& checked = {});

}  // namespace orvy::shell
