// Putting a downloaded build in place of the installed bundle. The installed bundle is a
// folder ($XDG_DATA_HOME/orvy/Orvy) holding bin/orvy, bundle.json and the signed manifest;
// a release's "tar.gz" holds one such folder. Nothing of the installed bundle changes until
// the new one has passed every check and a start of it has proved itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "releases/release.h"
#include "shell/updates/reaped_program.h"
#include "shell/updates/updater_setup.h"

namespace orvy::shell {

inline constexpr std::string_view kNotABundle =
    "not running from an app bundle \u2014 grab the new version from the download page";

// The running executable's bundle: /proc/self/exe resolved, two folders up, holding bundle.json.
Result<std::string> BundlePath();

// Unpacks a release archive into `dir` (an empty folder of ours), refusing anything that
// could reach outside it or carry rights: absolute paths, "..", links leaving the tree,
// hard links, devices, FIFOs, setuid and setgid. Modes become 0755 or 0644.
Status ExtractArchive(const std::string& archive, const std::string& dir);

// Copies a tree keeping modes and links that stay inside it; anything else is refused.
Status CopyTree(const std::string& from, const std::string& to);

// Beside the installed bundle <parent>/<name>, each holding one bundle named <name>:
//   .Orvy-update-<pid>-XXXXXX   a copy being checked by process <pid>
//   .Orvy-staged                the staged build: checked, waiting for a start to try it
//   .Orvy-trial-<pid>-XXXXXX    the staged build on trial, run and watched by process <pid>
// The installed bundle changes only when a build on trial has proved itself: it takes the
// installed one's place in one exchange (SettleTrial), and the bundle it replaced goes. Until
// then the old build stays where it is, whatever ends the processes involved.
inline constexpr std::string_view kCopyPrefix = ".Orvy-update-";
inline constexpr std::string_view kStagedFolder = ".Orvy-staged";
inline constexpr std::string_view kTrialPrefix = ".Orvy-trial-";

// Whether the bundle is one on trial, and where the bundle it stands to replace is installed.
bool OnTrial(const std::string& bundle);
std::string InstalledBundleOf(const std::string& trial_bundle);

// The download's signature, then its unpacked app staged beside the bundle; the download
// (and its private folder) goes on every way out.
//
// Staging checks the copy's program first: bin/orvy --version must end by itself within
// setup.program_check with status 0 and say "orvy <version>", so that a build whose program
// cannot even load is never staged.
Status PlatformStage(const std::string& download, const releases::Asset& asset, const std::string& version,
                     const UpdaterSetup& setup);
Status StageImage(const std::string& image, const releases::Asset& asset, const std::string& bundle,
                  const std::string& version, const UpdaterSetup& setup);
// Copies the app beside the bundle, checks the copy (manifest, identifier, version, program)
// and makes it the staged build in place of any earlier one.
Status StageBeside(const std::string& new_app, const std::string& bundle, const std::string& version,
                   const UpdaterSetup& setup);
// The version of a build staged beside the bundle (by this process or an earlier one); "" when
// none is.
std::string StagedBeside(const std::string& bundle);
// Removes the staged build.
void DropStaged(const std::string& bundle);
// Runs "<app>/bin/orvy --version" with nothing of ours but the environment, and checks that
// it answers "orvy <version>" with status 0 within `within`; one that runs longer is killed.
// Whatever the program starts ends with it.
Status CheckProgram(const std::string& app, const std::string& version, std::chrono::milliseconds within);

// A staged build moved into a trial folder of this process's own.
struct Trial {
  std::string folder;
  std::string bundle;  // <folder>/<name>: its program is <bundle>/bin/orvy
  dev_t dev = 0;       // the bundle folder's identity, which moves with it
  ino_t ino = 0;
};
// The staged build of `version`, checked again (manifest, identifier, version), in a new trial
// folder; a staged build that does not pass is removed.
Result<Trial> StartTrial(const std::string& bundle, const std::string& version, const UpdaterSetup& setup);
// Whether the trial's bundle is now the installed one: the build proved itself.
bool TrialInstalled(const Trial& trial, const std::string& bundle);
// Removes a trial's folder.
void DropTrial(const Trial& trial);
// For a build on trial that has proved itself: its bundle takes the installed one's place, in
// one exchange where the file system has it (else two renames, the old bundle moved back on a
// failure), and the bundle it replaced goes with the trial folder.
Status SettleTrial(const std::string& trial_bundle, const std::string& bundle, const UpdaterSetup& setup);

// Starts a bundle's bin/orvy by absolute path, with "--start=<mode>" when a mode is given, in
// a session of its own with no descriptor of ours past the standard three, and does not wait
// for it. Only a failure to start is an error. The program runs below a helper of ours, so
// that whatever it starts ends with it, until it is let go.
Result<std::unique_ptr<ReapedProgram>> PlatformLaunch(const std::string& bundle, const std::string& mode);

// Tells the desktop the bundle changed: its folder's times, and the applications folder's
// desktop database when that folder exists.
Status RefreshBundle(const std::string& bundle, const std::string& applications_dir);

}  // namespace orvy::shell
