#include "shell/updates/update_install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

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
                     const UpdaterSetup& setup, std::string* kept_old) {
  struct Remove {
    const std::string& path;
    ~Remove() { RemoveDownload(path); }
  } remove_download{download};
  auto bundle = setup.bundle_path();
  if (!bundle) return bundle.error();
  ORVY_TRY(StageImage(download, asset, *bundle, version, setup, kept_old));
  if (Status st = RefreshBundle(*bundle, setup.applications_dir); !st) {
    Logf("update: refreshing the bundle: %s", st.error().text().c_str());
  }
  return Ok();
}

Status StageImage(const std::string& image, const releases::Asset& asset, const std::string& bundle,
                  const std::string& version, const UpdaterSetup& setup, std::string* kept_old) {
  if (Status st = signer::Verify(asset, version, setup.key); !st) {
    return FailedCheck(Wrap("the disk image", st.error()));
  }
  auto dir = PrivateTempFolder(setup.temp_dir, kImagePrefix);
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
      return SwapIn(app, bundle, version, setup, kept_old);
    }
  }
  return Error("the update image holds no app");
}

Status SwapIn(const std::string& new_app, const std::string& bundle, const std::string& version,
              const UpdaterSetup& setup, std::string* kept_old) {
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
  // Signed, so ours to run: a build that cannot load on this system stops here.
  if (Status st = CheckProgram(copy, version, setup.program_check); !st) return FailedCheck(st.error());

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
  if (kept_old != nullptr) {
    *kept_old = *old;
    return Ok();
  }
  RemoveKept(*old);
  return Ok();
}

Status CheckProgram(const std::string& app, const std::string& version, std::chrono::milliseconds within) {
  const std::string program = app + "/bin/orvy";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Errno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a program that hangs goes with whatever it started.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = program, arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error(Sprintf("bin/orvy does not start: %s", std::strerror(rc)));
  }

  // Its answer, up to a few lines' worth; the rest is read and dropped so that it never
  // blocks on a full pipe.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + within;
  bool late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      late = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (said.size() < 1024) said.append(buf, static_cast<size_t>(std::min<ssize_t>(got, 1024)));
  }
  ::close(out[0]);
  if (late) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errno("waitpid");
  }
  if (late) {
    return Error(Sprintf("bin/orvy --version did not end within %lld s",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(within).count())));
  }
  std::string first = said.substr(0, said.find('\n'));
  if (first.size() > 200) first = first.substr(0, 200);
  for (char& c : first) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (WIFSIGNALED(status)) {
    return Error(Sprintf("bin/orvy does not start: signal %d (%s)", WTERMSIG(status), first.c_str()));
  }
  if (WEXITSTATUS(status) != 0) {
    return Error(Sprintf("bin/orvy does not start: exit status %d (%s)", WEXITSTATUS(status), first.c_str()));
  }
  if (first != "orvy " + version) {
    return Error(Sprintf("bin/orvy says %s, not orvy %s", Quote(first).c_str(), version.c_str()));
  }
  return Ok();
}

Status RestoreBundle(const std::string& kept_old, const std::string& bundle, const UpdaterSetup& setup) {
  const fs::path bundle_path(bundle);
  const std::string old_bundle = kept_old + "/" + bundle_path.filename().string();
  auto failed = TempFolder(bundle_path.parent_path().string(), ".Orvy-failed-");
  if (!failed) return Wrap("could not put the old app back", failed.error());
  const std::string failed_bundle = *failed + "/" + bundle_path.filename().string();
  if (setup.rename(bundle, failed_bundle) != 0) {
    Error err = Errno("rename " + bundle);
    ::rmdir(failed->c_str());
    return Wrap("could not put the old app back", err);
  }
  if (setup.rename(old_bundle, bundle) != 0) {
    Error err = Errno("rename " + old_bundle);
    if (setup.rename(failed_bundle, bundle) == 0) ::rmdir(failed->c_str());
    return Wrap("could not put the old app back", err);
  }
  RemoveKept(*failed);
  RemoveKept(kept_old);
  return Ok();
}

void RemoveKept(const std::string& kept_old) {
  if (kept_old.empty()) return;
  std::error_code ec;
  fs::remove_all(kept_old, ec);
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
