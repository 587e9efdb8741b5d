// The diagnostics bundle the user sends from the page when reporting a problem: the app, the
// computer, the settings, the audio devices, the page's window and the log's tail, with every
// personal name the app knows replaced by "<name>", shared through the analytics client.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "internal/qeltanalytics/diagnostics.h"
#include "media/base/voice_settings.h"
#include "shell/updates/prefs.h"

namespace orvy::shell {

class Engine;

// What the bundle reads of the app, each through a seam of its own so that tests use fakes.
struct DiagnosticsSources {
  std::function<std::string()> environment;  // the service client's current environment
  std::function<std::string()> server;       // its current base URL
  std::function<nlohmann::ordered_json()> update_state;
  std::function<AppPrefs()> prefs;
  Engine* engine = nullptr;  // none: no voice settings, devices or channel
  // The consent in force and whether the user has decided.
  std::function<std::pair<qeltanalytics::Consent, bool>()> consent;
  std::function<std::vector<std::string>()> computer_names = qeltanalytics::ComputerNames;
  std::string log_path;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::system_clock::time_point started;  // the process's start
};

// When this process started, recorded as it loaded.
std::chrono::system_clock::time_point ProcessStarted();

// The voice settings without "user_volumes", with "user_volumes_set": how many users have a
// volume of their own.
nlohmann::ordered_json VoiceSettingsOut(const media::VoiceSettings& settings);

qeltanalytics::Diagnostics GatherDiagnostics(const DiagnosticsSources& sources, const std::string& id,
                                             const std::string& username, const std::string& display_name,
                                             std::string_view window, bool named);

// The page's DiagnosticsShare: the front is {"me": {"id", "username", "name"}, "window"}.
// The share id, or "diagnostics: unavailable", "failed", "offline", "too_big" or "share_cap".
Result<std::string> ShareDiagnosticsFront(const DiagnosticsSources& sources, const qeltanalytics::ShareFn& share,
                                          bool key_built_in, std::string_view front, bool named,
                                          const std::string& message);

}  // namespace orvy::shell
