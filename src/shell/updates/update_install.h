// Putting a downloaded build in place of the installed bundle. The installed bundle is a
// folder ($XDG_DATA_HOME/orvy/Orvy) holding bin/orvy, bundle.json and the signed manifest;
// a release's "tar.gz" holds one such folder. Nothing of the installed bundle changes until
// the new one has passed every check.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "releases/release.h"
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

// The download's signature, then its unpacked app swapped in; the download (and its
// private folder) goes on every way out.
//
// The swap checks the copy's program first: bin/orvy --version must end by itself within
// setup.program_check with status 0 and say "orvy <version>", so that a build whose program
// cannot even load never takes the installed one's place. With `kept_old` the installed
// bundle is not removed but kept, as "<kept_old>/<bundle's name>" beside the bundle, until
// the new program has shown it runs (RestoreBundle puts it back, RemoveKept lets it go).
Status PlatformStage(const std::string& download, const releases::Asset& asset, const std::string& version,
                     const UpdaterSetup& setup, std::string* kept_old = nullptr);
Status StageImage(const std::string& image, const releases::Asset& asset, const std::string& bundle,
                  const std::string& version, const UpdaterSetup& setup, std::string* kept_old = nullptr);
Status SwapIn(const std::string& new_app, const std::string& bundle, const std::string& version,
              const UpdaterSetup& setup, std::string* kept_old = nullptr);
// Runs "<app>/bin/orvy --version" with nothing of ours but the environment, and checks that
// it answers "orvy <version>" with status 0 within `within`; one that runs longer is killed.
Status CheckProgram(const std::string& app, const std::string& version, std::chrono::milliseconds within);
// Puts the kept bundle back in place of the installed one, which goes; the kept folder goes.
Status RestoreBundle(const std::string& kept_old, const std::string& bundle, const UpdaterSetup& setup);
// Removes a kept bundle's folder.
void RemoveKept(const std::string& kept_old);
// Starts the installed bundle's bin/orvy by absolute path, with "--start=<mode>" when a mode
// is given, in a session of its own with no descriptor of ours past the standard three, and
// does not wait for it. Only a failure to start is an error. `pid` gets the child's id: the
// caller may watch it end (waitpid) while it waits for the program to claim the instance.
Status PlatformLaunch(const UpdaterSetup& setup, const std::string& mode, int* pid = nullptr);

// Tells the desktop the bundle changed: its folder's times, and the applications folder's
// desktop database when that folder exists.
Status RefreshBundle(const std::string& bundle, const std::string& applications_dir);

}  // namespace orvy::shell
