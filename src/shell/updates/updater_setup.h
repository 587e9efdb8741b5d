// What the updater needs from outside: the pinned release key, trust anchors, its folders,
// and the seams where tests force the file system to fail.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "releases/signature.h"

namespace orvy::shell {

struct UpdaterSetup {
  // The running build's version; empty: this build's.
  std::string version;
  // The release key that signs feed entries and manifests; empty: the build's pinned key.
  releases::PublicKey key;
  // The feed's address; empty: the build's release host.
  std::string feed_url;
  // Trust anchors (PEM) instead of the system's: tests hand in their service's CA.
  std::string ca_pem;
  // The whole download, answer included.
  std::chrono::milliseconds download_timeout{std::chrono::seconds(300)};
  // The longest a new build's program may take to answer --version before the swap.
  std::chrono::milliseconds program_check{std::chrono::seconds(20)};
  // Where downloads and unpacked images go; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  // The installed bundle; empty: BundlePath() as found when the setup is completed, at start
  // (for a build on trial, the bundle it stands to replace).
  std::function<Result<std::string>()> bundle_path;
  // The bundle this process runs from while it is a build on trial; empty: none. Completed
  // fills it in with bundle_path.
  std::string trial_bundle;
  // rename(2); tests make it fail for one pair of paths.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // renameat2(2) with RENAME_EXCHANGE: both paths stay taken throughout; tests make it fail.
  std::function<int(const std::string& a, const std::string& b)> exchange;
  // The user's applications folder whose desktop database a new bundle refreshes; empty:
  // $XDG_DATA_HOME/applications, else ~/.local/share/applications.
  std::string applications_dir;
};

// The setup with every empty field filled in.
UpdaterSetup Completed(UpdaterSetup setup);

}  // namespace orvy::shell
