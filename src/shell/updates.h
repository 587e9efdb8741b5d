// The update state of the process as the shell uses it: starting the updater, the release
// notices of the gateway, the install asked for by an "orvy://update" link, and the icon
// refresh after an update, and staging: a release of the feed downloaded, checked and
// swapped in for the installed bundle while this build keeps running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "releases/release.h"
#include "shell/prefs.h"
#include "shell/updater_setup.h"

namespace orvy::shell {

class Updates {
 public:
  struct Hooks {
    // A page event ("update:state"); the shell drops it while the desktop does not exist.
    std::function<void(const std::string& name, const nlohmann::ordered_json& value)> emit;
    PrefsFile prefs;
  };
  // Empty fields of the setup take the build's settings (the pinned key among them).
  explicit Updates(Hooks hooks, UpdaterSetup setup = {});

  // The first call starts the updater; later calls do nothing.
  void Start();
  bool started() const;
  // A version the service announced (the gateway's release hook): logs it when it is worth
  // a feed check. Returns at once.
  void NoticeRelease(const std::string& version);
  // Installs the waiting update; a failure is logged, told to the page and offered again.
  void InstallFromNotice();
  // After an update the system's picture of the icon may be stale: refresh it once per
  // version, remembered as "icon_version" in "app.json".
  void FreshenIcon();

  // The newest release the feed has shown, and the version of a staged build; "" for none.
  std::string KnownRelease() const;
  std::string StagedVersion() const;

  // The feed's newest release, none for an empty feed; the whole request within the time.
  Result<std::optional<releases::Release>> FetchLatestRelease(std::chrono::milliseconds timeout);
  // Downloads, checks and swaps in the release's build for this platform; one at a time.
  // Succeeds at once when the release is no newer than what is staged.
  Status StageUpdate(const releases::Release& release);

  // Whether the page shows the staging, so its events are sent.
  void SetShown(bool shown) { shown_.store(shown); }
  // Sends the state of a staging that runs now, for a page that starts showing midway.
  void ShowStage();

  struct Stage {
    std::string version;
    std::string phase;  // "downloading", "installing", or "" when nothing is staging
    int64_t received = 0;
    int64_t total = 0;
  };
  Stage CurrentStage() const;

 private:
  void StagePhase(const std::string& version, const std::string& phase, int64_t received, int64_t total);
  void StageProgress(const std::string& version, int64_t received, int64_t total);
  void EmitState(const Stage& stage);
  void EmitProgress(const std::string& version, int64_t received, int64_t total);

  Hooks hooks_;
  const UpdaterSetup setup_;
  // stage_mu_ (the staging lock) lets one staging run at a time; taken before mu_ and held
  // across the download and swap.
  std::mutex stage_mu_;
  // mu_ (the update-state lock) guards every field below; a leaf, never held across
  // downloads, file work or events.
  mutable std::mutex mu_;
  bool started_ = false;
  std::string known_;
  std::string staged_;
  Stage stage_;
  std::atomic<bool> shown_{false};
};

}  // namespace orvy::shell
