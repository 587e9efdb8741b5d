// Staging a release: the choice of build, the download with its progress, and the swap,
// with the page's "update:state" and "update:progress" events on the way.
#include "common/platform_info.h"
#include "common/text.h"
#include "core/http.h"
#include "releases/feed.h"
#include "shell/updates/update_download.h"
#include "shell/updates/update_install.h"
#include "shell/updates/updates.h"
#include "shell/updates/versions.h"

namespace orvy::shell {

using Json = nlohmann::ordered_json;

Result<std::optional<releases::Release>> Updates::FetchLatestRelease(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.ca_pem = setup_.ca_pem;
  options.https_only = true;
  http::Client client(options);
  return releases::Latest(client, setup_.feed_url);
}

Status Updates::StageUpdate(const releases::Release& release) {
  std::lock_guard stage_lock(stage_mu_);
  std::string staged = StagedVersion();
  if (!staged.empty() && !NewerVersion(staged, release.version)) return Ok();
  if (!NewerVersion(setup_.version, release.version)) {
    return FailedCheck(Error(Sprintf("%s isn't newer than %s", release.version.c_str(), setup_.version.c_str())));
  }
  // A build for another processor would replace a working app with one that cannot start.
  auto asset = releases::AssetFor(release, platform_info::kReleasePlatform, "tar.gz", platform_info::Arch());
  if (!asset) return Error("this release has no build for your platform");

  StagePhase(release.version, "downloading", 0, asset->size_bytes);
  struct Reset {
    Updates* self;
    ~Reset() { self->StagePhase("", "", 0, 0); }
  } reset{this};
  auto download = DownloadAsset(*asset, release.version, setup_, [&](int64_t received, int64_t total) {
    StageProgress(release.version, received, total);
  });
  if (!download) return download.error();
  StagePhase(release.version, "installing", asset->size_bytes, asset->size_bytes);
  // Beside the installed bundle, in place of any earlier staged build: the installed one is
  // replaced only by a start of this build that proves itself.
  ORVY_TRY(PlatformStage(*download, *asset, release.version, setup_));
  std::lock_guard lock(mu_);
  staged_ = release.version;
  return Ok();
}

Updates::Stage Updates::CurrentStage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

void Updates::StagePhase(const std::string& version, const std::string& phase, int64_t received, int64_t total) {
  Stage now{version, phase, received, total};
  {
    std::lock_guard lock(mu_);
    stage_ = now;
  }
  if (!phase.empty() && shown_.load()) EmitState(now);
}

void Updates::StageProgress(const std::string& version, int64_t received, int64_t total) {
  {
    std::lock_guard lock(mu_);
    stage_.received = received;
    stage_.total = total;
  }
  if (shown_.load()) EmitProgress(version, received, total);
}

void Updates::ShowStage() {
  Stage now = CurrentStage();
  if (now.phase.empty()) return;
  EmitState(now);
  if (now.phase == "downloading") EmitProgress(now.version, now.received, now.total);
}

void Updates::EmitState(const Stage& stage) {
  if (!hooks_.emit) return;
  hooks_.emit("update:state", Json{{"state", stage.phase}, {"version", stage.version}, {"message", ""}});
}

void Updates::EmitProgress(const std::string& version, int64_t received, int64_t total) {
  if (!hooks_.emit) return;
  hooks_.emit("update:progress", Json{{"version", version}, {"received", received}, {"total", total}});
}

}  // namespace orvy::shell
