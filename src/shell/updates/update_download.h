// Fetching one build of the release feed into a private temporary file, checked against
// the feed's size and SHA-256 before anyone looks inside.
#pragma once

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

// The download's path once its size and digest are the feed's; nothing is left on failure.
Result<std::string> DownloadAsset(const releases::Asset& asset, const UpdaterSetup& setup,
                                  const ProgressCounter::Report& progress);
// GETs at most size + 1 bytes of the URL into a new "orvy-update-*" file (mode 0600).
Result<std::string> DownloadTemp(const std::string& url, int64_t size, const UpdaterSetup& setup,
                                 const ProgressCounter::Report& progress);

}  // namespace orvy::shell
