#include "shell/updates/update_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "common/version.h"
#include "releases/feed.h"
#include "shell/updates/update_download.h"
#include "signer/manifest.h"
#include "signer/signer.h"

extern char** environ;

namespace orvy::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDesktopDatabaseTool = "/usr/bin/update-desktop-database";

Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// A new private folder "<parent>/<prefix>XXXXXX".
Result<std::string> TempFolder(const std::string& parent, const std::string& prefix) {
  std::string path = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return Errno("mkdir " + path);
  return path;
}

// Removes a folder and everything in it when the scope ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Errno(from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    Error err = Errno(to);
    ::close(in);
    return err;
  }
  Status st;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Errno(from);
      break;
    }
    if (n == 0) break;
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      st = Errno(to);
      break;
    }
  }
  if (st && ::fchmod(out, mode) != 0) st = Errno(to);
  if (::close(out) != 0 && st) st = Errno(to);
  ::close(in);
  return st;
}

Status CopyInto(const std::string& root, const std::string& rel, const std::string& to) {
  const std::string from = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return Errno(from);
  if (S_ISREG(st.st_mode)) return CopyFile(from, to, st.st_mode & 0777);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::string target = fs::read_symlink(from, ec).string();
    if (ec) return Error(Sprintf("%s: %s", from.c_str(), ec.message().c_str()));
    ORVY_TRY(signer::LinkStaysInside(root, rel, target));
    if (::symlink(target.c_str(), to.c_str()) != 0) return Errno(to);
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Error(Sprintf("%s: not a file, link or folder", from.c_str()));
  if (::mkdir(to.c_str(), 0700) != 0) return Errno(to);
  std::error_code ec;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(from, ec)) names.insert(e.path().filename().string());
  if (ec) return Error(Sprintf("%s: %s", from.c_str(), ec.message().c_str()));
  for (const auto& n : names) ORVY_TRY(CopyInto(root, rel.empty() ? n : rel + "/" + n, to + "/" + n));
  if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return Errno(to);
  return Ok();
}

}  // namespace

UpdaterSetup Completed(UpdaterSetup s) {
  if (s.version.empty()) s.version = kVersion;
  if (s.key.raw.empty()) s.key = releases::FeedKey();
  if (s.feed_url.empty()) s.feed_url = releases::FeedURL();
  if (s.temp_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    s.temp_dir = tmp && *tmp ? tmp : "/tmp";
  }
  if (!s.bundle_path) {
    // Found once: after the swap the running executable's file is gone, and the restart
    // still has to find the bundle it was installed as.
    s.bundle_path = [at_start = BundlePath()] { return at_start; };
  }
  if (!s.rename) {
    s.rename = [](const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); };
  }
  if (s.applications_dir.empty()) {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data && *data == '/') {
      s.applications_dir = std::string(data) + "/applications";
    } else if (home && *home) {
      s.applications_dir = std::string(home) + "/.local/share/applications";
    }
  }
  return s;
}

Result<std::string> BundlePath() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return Error("cannot find executable path");
  fs::path bundle = exe.parent_path().parent_path();
  struct stat st;
  if (bundle.empty() || ::stat((bundle / "bundle.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(std::string(kNotABundle));
  }
  return bundle.string();
}

Status CopyTree(const std::string& from, const std::string& to) { return CopyInto(from, "", to); }

Status PlatformStage(const std::string& download, const releases::Asset& asset, const std::string& version,
                     const UpdaterSetup& setup) {
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_download{download};
  auto bundle = setup.bundle_path();
  if (!bundle) return bundle.error();
  ORVY_TRY(StageImage(download, asset, *bundle, version, setup));
  if (Status st = RefreshBundle(*bundle, setup.applications_dir); !st) {
    Logf("update: refreshing the bundle: %s", st.error().text().c_str());
  }
  return Ok();
}

Status StageImage(const std::string& image, const releases::Asset& asset, const std::string& bundle,
                  const std::string& version, const UpdaterSetup& setup) {
  if (Status st = signer::Verify(asset, version, setup.key); !st) {
    return FailedCheck(Wrap("the disk image", st.error()));
  }
  auto dir = TempFolder(setup.temp_dir, "orvy-dmg-");
  if (!dir) return dir.error();
  RemoveOnExit remove{*dir};
  if (Status st = ExtractArchive(image, *dir); !st) {
    return Error(Sprintf("could not open the update image: %s", st.error().text().c_str()));
  }
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*dir, ec)) names.insert(e.path().filename().string());
  for (const auto& n : names) {
    std::string app = *dir + "/" + n;
    struct stat st;
    if (IsFolder(app) && ::lstat((app + "/bundle.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return SwapIn(app, bundle, version, setup);
    }
  }
  return Error("the update image holds no app");
}

Status SwapIn(const std::string& new_app, const std::string& bundle, const std::string& version,
              const UpdaterSetup& setup) {
  auto installed = signer::AppInfo(bundle);
  if (!installed) return Wrap("could not read the installed app", installed.error());
  const fs::path bundle_path(bundle);
  const std::string parent = bundle_path.parent_path().string();
  const std::string base = bundle_path.filename().string();

  auto staging = TempFolder(parent, ".Orvy-update-");
  if (!staging) return Wrap("could not stage the update", staging.error());
  RemoveOnExit remove_staging{*staging};
  const std::string copy = *staging + "/" + base;
  if (Status st = CopyTree(new_app, copy); !st) {
    return Error(Sprintf("could not copy the update: %s", st.error().text().c_str()));
  }
  if (Status st = signer::VerifyApp(copy, installed->identifier, version, setup.key); !st) {
    return FailedCheck(st.error());
  }

  auto old = TempFolder(parent, ".Orvy-old-");
  if (!old) return Wrap("could not replace the app", old.error());
  const std::string old_bundle = *old + "/" + base;
  if (setup.rename(bundle, old_bundle) != 0) {
    Error err = Errno("rename " + bundle);
    ::rmdir(old->c_str());
    return Wrap("could not replace the app", err);
  }
  if (setup.rename(copy, bundle) != 0) {
    Error err = Errno("rename " + copy);
    if (setup.rename(old_bundle, bundle) == 0) {
      ::rmdir(old->c_str());
    } else {
      // The old folder now holds the only copy of the app: it stays for the user to find.
      Logf("update: could not move the old app back; it is kept at %s: %s", old_bundle.c_str(),
           std::strerror(errno));
    }
    return Wrap("could not install the update", err);
  }
  std::error_code ec;
  fs::remove_all(*old, ec);
  return Ok();
}

Status RefreshBundle(const std::string& bundle, const std::string& applications_dir) {
  if (::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0) != 0) return Errno(bundle);
  if (applications_dir.empty() || !IsFolder(applications_dir) || ::access(kDesktopDatabaseTool, X_OK) != 0) {
    return Ok();
  }
  const char* argv[] = {kDesktopDatabaseTool, applications_dir.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kDesktopDatabaseTool, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return Error(Sprintf("%s: %s", kDesktopDatabaseTool, std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errno(kDesktopDatabaseTool);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(Sprintf("%s: exit status %d", kDesktopDatabaseTool, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return Ok();
}

}  // namespace orvy::shell
