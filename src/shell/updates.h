// The update state of the process as the shell uses it: starting the updater, the release
// notices of the gateway, the install asked for by an "orvy://update" link, and the icon
// refresh after an update. The release feed, downloads and the swap come with the updater
// itself; until then nothing is ever staged, and an install finds nothing waiting.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/prefs.h"

namespace orvy::shell {

class Updates {
 public:
  struct Hooks {
    // A page event ("update:state"); the shell drops it while the desktop does not exist.
    std::function<void(const std::string& name, const nlohmann::ordered_json& value)> emit;
    PrefsFile prefs;
  };
  explicit Updates(Hooks hooks);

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

 private:
  Hooks hooks_;
  // mu_ (the update-state lock) guards every field below; a leaf.
  mutable std::mutex mu_;
  bool started_ = false;
  std::string known_;
  std::string staged_;
};

}  // namespace orvy::shell
