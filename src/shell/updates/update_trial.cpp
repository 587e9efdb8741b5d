// A staged build's trial: moved into a folder of the watching process, run from there, and
// put in the installed bundle's place only once it has proved itself.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/remove_tree.h"
#include "common/text.h"
#include "shell/updates/update_download.h"
#include "shell/updates/update_install.h"
#include "shell/updates/versions.h"
#include "signer/signer.h"

namespace orvy::shell {

namespace fs = std::filesystem;

namespace {

std::string ParentOf(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string StagedBundle(const std::string& bundle) {
  return ParentOf(bundle) + "/" + std::string(kStagedFolder) + "/" + NameOf(bundle);
}

// The two renames where the file system cannot exchange: a crash between them would leave no
// bundle installed, so they are the fallback only.
Status SwapByRenames(const std::string& trial_bundle, const std::string& bundle, const UpdaterSetup& setup) {
  std::string old = ParentOf(bundle) + "/.Orvy-old-XXXXXX";
  if (::mkdtemp(old.data()) == nullptr) return Wrap("could not replace the app", Errno("mkdir " + old));
  const std::string old_bundle = old + "/" + NameOf(bundle);
  if (setup.rename(bundle, old_bundle) != 0) {
    Error err = Errno("rename " + bundle);
    ::rmdir(old.c_str());
    return Wrap("could not replace the app", err);
  }
  if (setup.rename(trial_bundle, bundle) != 0) {
    Error err = Errno("rename " + trial_bundle);
    if (setup.rename(old_bundle, bundle) == 0) {
      ::rmdir(old.c_str());
    } else {
      // The old folder now holds the only copy of the app: it stays for the user to find.
      Logf("update: could not move the old app back; it is kept at %s: %s", old_bundle.c_str(),
           std::strerror(errno));
    }
    return Wrap("could not install the update", err);
  }
  RemoveTree(old);
  return Ok();
}

}  // namespace

bool OnTrial(const std::string& bundle) {
  return NameOf(ParentOf(bundle)).starts_with(kTrialPrefix);
}

std::string InstalledBundleOf(const std::string& trial_bundle) {
  return ParentOf(ParentOf(trial_bundle)) + "/" + NameOf(trial_bundle);
}

std::string StagedBeside(const std::string& bundle) {
  auto info = signer::AppInfo(StagedBundle(bundle));
  return info ? info->version : std::string();
}

void DropStaged(const std::string& bundle) { RemoveTree(ParentOf(StagedBundle(bundle))); }

Result<Trial> StartTrial(const std::string& bundle, const std::string& version, const UpdaterSetup& setup) {
  const std::string parent = ParentOf(bundle);
  RemoveLeftovers(parent, {kCopyPrefix, kTrialPrefix});
  const std::string staged = StagedBundle(bundle);
  auto installed = signer::AppInfo(bundle);
  if (!installed) return Wrap("could not read the installed app", installed.error());
  // Checked again: it may have lain there since an earlier run.
  if (Status st = signer::VerifyApp(staged, installed->identifier, version, setup.key); !st) {
    DropStaged(bundle);
    return FailedCheck(st.error());
  }
  auto folder = PrivateTempFolder(parent, kTrialPrefix);
  if (!folder) return Wrap("could not start the update", folder.error());
  Trial trial{*folder, *folder + "/" + NameOf(bundle)};
  if (setup.rename(staged, trial.bundle) != 0) {
    Error err = Errno("rename " + staged);
    ::rmdir(folder->c_str());
    return Wrap("could not start the update", err);
  }
  ::rmdir(ParentOf(staged).c_str());
  struct stat st;
  if (::lstat(trial.bundle.c_str(), &st) != 0) {
    Error err = Errno(trial.bundle);
    DropTrial(trial);
    return Wrap("could not start the update", err);
  }
  trial.dev = st.st_dev;
  trial.ino = st.st_ino;
  return trial;
}

bool TrialInstalled(const Trial& trial, const std::string& bundle) {
  struct stat st;
  return ::lstat(bundle.c_str(), &st) == 0 && st.st_dev == trial.dev && st.st_ino == trial.ino;
}

void DropTrial(const Trial& trial) { RemoveTree(trial.folder); }

Status SettleTrial(const std::string& trial_bundle, const std::string& bundle, const UpdaterSetup& setup) {
  if (setup.exchange(trial_bundle, bundle) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return Wrap("could not install the update", Errno("exchange " + trial_bundle));
    }
    ORVY_TRY(SwapByRenames(trial_bundle, bundle, setup));
  }
  // The trial folder now holds the bundle that was installed.
  RemoveTree(ParentOf(trial_bundle));
  return Ok();
}

}  // namespace orvy::shell
