#include "shell/updates.h"

#include "common/log.h"
#include "common/version.h"
#include "shell/versions.h"

namespace orvy::shell {

Updates::Updates(Hooks hooks, UpdaterSetup setup) : hooks_(std::move(hooks)), setup_(Completed(std::move(setup))) {}

void Updates::Start() {
  std::lock_guard lock(mu_);
  // The periodic feed check arrives with the release feed; the once-only rule is here now.
  started_ = true;
}

bool Updates::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::string Updates::KnownRelease() const {
  std::lock_guard lock(mu_);
  return known_;
}

std::string Updates::StagedVersion() const {
  std::lock_guard lock(mu_);
  return staged_;
}

void Updates::NoticeRelease(const std::string& version) {
  std::string staged = StagedVersion();
  if (!WorthFetching(version, staged)) return;
  Logf("update: the server says %s is out", version.c_str());
}

void Updates::InstallFromNotice() {
  // Nothing can be staged before the release feed exists, so this is always the failure path.
  Error err("no update is ready to install");
  Logf("update: install: %s", err.text().c_str());
  if (hooks_.emit) {
    hooks_.emit("update:state",
                nlohmann::ordered_json{{"state", "error"}, {"version", KnownRelease()}, {"message", err.text()}});
  }
}

void Updates::FreshenIcon() {
  if (LoadPrefs(hooks_.prefs).Text("icon_version") == kVersion) return;
  // Linux desktops read the icon from the installed theme each time they draw it: there is
  // no cached picture to refresh, so the version is only recorded.
  Logf("icon: the desktop takes the icon from its theme; nothing to refresh for %s",
       std::string(kVersion).c_str());
  UpdatePrefs(hooks_.prefs, [](AppPrefs& p) { p.SetText("icon_version", kVersion); });
}

}  // namespace orvy::shell
