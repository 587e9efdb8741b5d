// The restart into a staged build: its trial start, watched until it proves itself, and the
// new build's side of that proof.
#include <thread>

#include "common/log.h"
#include "shell/updates/update_install.h"
#include "shell/updates/updates.h"
#include "shell/updates/versions.h"

namespace orvy::shell {

std::string Updates::StagedEarlier() {
  auto bundle = setup_.bundle_path();
  if (!bundle) return "";
  std::lock_guard stage_lock(stage_mu_);
  std::string version = StagedBeside(*bundle);
  if (version.empty()) return "";
  if (!NewerVersion(setup_.version, version)) {
    // This build is as new: the staged one has nothing left to offer.
    DropStaged(*bundle);
    return "";
  }
  return version;
}

void Updates::RestartIntoUpdate(const std::string& version, const std::string& mode) {
  bool idle = false;
  if (!restarting_.compare_exchange_strong(idle, true)) return;
  // A build on trial that restarts into a newer one has been in use: it settles first, or the
  // newer build would replace the bundle it came from.
  ProvedItself();
  EmitPhase("restarting", version, "");
  Sleep(timing_.restart_wait);
  if (Status st = TryStaged(version, mode); !st) {
    Logf("update: restart failed: %s", st.error().text().c_str());
    {
      std::lock_guard lock(mu_);
      staged_.clear();
    }
    restarting_ = false;
    shown_ = false;
    EmitPhase("error", version, st.error().text());
    OfferAgain();
    return;
  }
  Logf("update: restarting into %s", version.c_str());
  if (hooks_.quit && hooks_.quit()) return;
  if (hooks_.exit) {
    hooks_.exit(0);
  } else {
    std::exit(0);
  }
}

Status Updates::TryStaged(const std::string& version, const std::string& mode) {
  auto bundle = setup_.bundle_path();
  if (!bundle) return bundle.error();
  Result<Trial> trial = [&] {
    std::lock_guard stage_lock(stage_mu_);
    return StartTrial(*bundle, version, setup_);
  }();
  if (!trial) return trial.error();
  // The new process must become the running instance: this one lets go of its claim first,
  // or the new one would hand its arguments to us and end while we wait.
  if (hooks_.release_claim) hooks_.release_claim();
  std::unique_ptr<ReapedProgram> program;
  Status launched = Ok();
  if (hooks_.launch) {
    launched = hooks_.launch(trial->bundle, mode);
  } else if (auto run = PlatformLaunch(trial->bundle, mode)) {
    program = std::move(*run);
  } else {
    launched = run.error();
  }
  // Started is not running, and claiming the instance is not running either: a build whose
  // page never loads ends (or hangs) after that, and this process must then stay, on the
  // bundle it came from.
  if (launched && !AwaitProof(*trial, *bundle, program.get())) launched = Error("the new version did not start");
  if (launched) {
    if (program) program->Release();
    return Ok();
  }
  if (program) program->Stop();
  if (hooks_.reclaim) hooks_.reclaim();
  if (TrialInstalled(*trial, *bundle)) {
    // It proved itself as its wait ran out: installed, it runs from the next start on.
    Logf("update: %s proved itself too late for this restart; it runs from the next start", version.c_str());
  } else {
    DropTrial(*trial);
  }
  return launched;
}

bool Updates::AwaitProof(const Trial& trial, const std::string& bundle, ReapedProgram* program) {
  const auto steps = std::max<int64_t>(1, timing_.proof_wait / timing_.proof_poll);
  for (int64_t i = 0;; ++i) {
    if (TrialInstalled(trial, bundle)) return true;
    // Ended: it may have proved itself just before.
    if (program != nullptr && program->Ended()) return TrialInstalled(trial, bundle);
    if (i >= steps) return false;
    Sleep(timing_.proof_poll);
  }
}

void Updates::ProvedItself() {
  if (setup_.trial_bundle.empty()) return;
  std::call_once(proved_, [this] {
    auto bundle = setup_.bundle_path();
    Status st = bundle ? SettleTrial(setup_.trial_bundle, *bundle, setup_) : Status(bundle.error());
    if (!st) {
      Logf("update: %s", st.error().text().c_str());
      return;
    }
    Logf("update: %s proved itself; the version it replaced is gone", setup_.version.c_str());
    if (Status refreshed = RefreshBundle(*bundle, setup_.applications_dir); !refreshed) {
      Logf("update: refreshing the bundle: %s", refreshed.error().text().c_str());
    }
  });
}

void Updates::Sleep(std::chrono::milliseconds wait) {
  if (timing_.sleep) {
    timing_.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace orvy::shell
