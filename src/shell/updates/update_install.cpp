/*
 * Turns a downloaded release archive into a staged build beside the installed bundle. Control runs
 * from PlatformStage through StageImage, which unpacks into a private temporary folder, to
 * StageBeside, which copies the app next to the installed one, checks that copy and renames it
 * into the staged place. The installed bundle is only read on this path. Working folders belong to
 * scope guards, so an early return removes them. Completed supplies the setup these steps rely on,
 * including the rename and exchange calls, and RefreshBundle serves the later moment when a build
 * has been installed.
 */
#include "shell/updates/update_install.h"

#include <fcntl.h>
#include <poll.h>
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

#include "common/log.h"
#include "common/remove_tree.h"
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


// Removes a folder and everything in it when the scope ends.
struct RemoveOnExit {
  // An empty path turns the removal off; StageBeside clears it once the folder has moved to its
  // staged name.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) RemoveTree(path);
  }
};

// Uses lstat, so a link to a folder does not count as one.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The target must not exist yet. It stays at 0600 while it is written and gets its final mode
// through fchmod, which the umask does not alter. A failure leaves a partial file, which goes when
// the caller removes the tree.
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
  // A failed close can be the first sign of a failed write, so it counts, but it does not replace
  // an earlier error.
  if (::close(out) != 0 && st) st = Errno(to);
  ::close(in);
  return st;
}

// Recurses with root fixed and rel growing, because a link can only be judged by its place in the
// tree: root "/t/App" with rel "bin/orvy" copies "/t/App/bin/orvy", and an empty rel is the root
// itself. The mask 0777 drops setuid, setgid and sticky bits.
Status CopyInto(const std::string& root, const std::string& rel, const std::string& to) {
  const std::string from = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return Errno(from);
  if (S_ISREG(st.st_mode)) return CopyFile(from, to, st.st_mode & 0777);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::string target = fs::read_symlink(from, ec).string();
    if (ec) return Error(Sprintf("%s: %s", from.c_str(), ec.message().c_str()));
    // The link is made again with the same target text, not followed, so its target must pass
    // before the link exists.
    ORVY_TRY(signer::LinkStaysInside(root, rel, target));
    if (::symlink(target.c_str(), to.c_str()) != 0) return Errno(to);
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Error(Sprintf("%s: not a file, link or folder", from.c_str()));
  // Writable by us while it is filled; the source's mode comes last, since a folder of mode 0555
  // could not take its own entries.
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

// Fills only what the caller left unset.
UpdaterSetup Completed(UpdaterSetup s) {
  if (s.version.empty()) s.version = kVersion;
  if (s.key.raw.empty()) s.key = releases::FeedKey();
  if (s.feed_url.empty()) s.feed_url = releases::FeedURL();
  if (s.temp_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    s.temp_dir = tmp && *tmp ? tmp : "/tmp";
  }
  if (!s.bundle_path) {
    // Found once: after a later update the running executable's file is gone, and a restart
    // still has to find the bundle it was installed as.
    Result<std::string> at_start = BundlePath();
    // When this process is itself a build on trial, its own path is kept for SettleTrial, and
    // bundle_path answers with the installed bundle, so later staging happens beside that one.
    if (at_start && OnTrial(*at_start)) {
      s.trial_bundle = *at_start;
      at_start = InstalledBundleOf(*at_start);
    }
    // The captured result may be an error; each call then returns that same error.
    s.bundle_path = [at_start] { return at_start; };
  }
  // StageBeside reads errno after a non-zero return from rename or exchange, so a replacement for
  // either has to set it.
  if (!s.rename) {
    s.rename = [](const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); };
  }
  if (!s.exchange) {
    s.exchange = [](const std::string& a, const std::string& b) {
      return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    };
  }
  if (s.applications_dir.empty()) {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is passed over in favour of HOME. With neither usable the folder
    // stays empty, and RefreshBundle then skips the desktop database.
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

// The target must not exist; a failure leaves the part already copied for the caller to remove.
Status CopyTree(const std::string& from, const std::string& to) { return CopyInto(from, "", to); }

Status PlatformStage(const std::string& download, const releases::Asset& asset, const std::string& version,
                     const UpdaterSetup& setup) {
  // Set up before the bundle is looked up, so that a failure there removes the download too. The
  // image stays in place until StageImage has returned.
  struct Remove {
    const std::string& path;
    ~Remove() { RemoveDownload(path); }
  } remove_download{download};
  auto bundle = setup.bundle_path();
  if (!bundle) return bundle.error();
  return StageImage(download, asset, *bundle, version, setup);
}

// The signature checked here is that of the feed entry; the image must already match the entry's
// size and digest, as DownloadAsset makes sure.
Status StageImage(const std::string& image, const releases::Asset& asset, const std::string& bundle,
                  const std::string& version, const UpdaterSetup& setup) {
  if (Status st = signer::Verify(asset, version, setup.key); !st) {
    return FailedCheck(Wrap("the disk image", st.error()));
  }
  auto dir = PrivateTempFolder(setup.temp_dir, kImagePrefix);
  if (!dir) return dir.error();
  RemoveOnExit remove{*dir};
  if (Status st = ExtractArchive(image, *dir); !st) {
    return Error(Sprintf("could not open the update image: %s", st.error().text().c_str()));
  }
  // Sorted names make the choice independent of the directory's order: the first folder by name
  // with a regular bundle.json is staged, and other entries are ignored.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*dir, ec)) names.insert(e.path().filename().string());
  for (const auto& n : names) {
    std::string app = *dir + "/" + n;
    struct stat st;
    if (IsFolder(app) && ::lstat((app + "/bundle.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return StageBeside(app, bundle, version, setup);
    }
  }
  return Error("the update image holds no app");
}

Status StageBeside(const std::string& new_app, const std::string& bundle, const std::string& version,
                   const UpdaterSetup& setup) {
  // The installed app's identifier is what the new build must carry, so an unreadable installed
  // bundle stops the staging.
  auto installed = signer::AppInfo(bundle);
  if (!installed) return Wrap("could not read the installed app", installed.error());
  const fs::path bundle_path(bundle);
  const std::string parent = bundle_path.parent_path().string();
  const std::string base = bundle_path.filename().string();

  RemoveLeftovers(parent, {kCopyPrefix, kTrialPrefix});
  auto staging = PrivateTempFolder(parent, kCopyPrefix);
  if (!staging) return Wrap("could not stage the update", staging.error());
  RemoveOnExit remove_staging{*staging};
  // The copy takes the installed folder's name, whatever the archive called it. For /h/orvy/Orvy
  // it is /h/orvy/.Orvy-update-41-XXXXXX/Orvy, and the rename of the outer folder makes it
  // /h/orvy/.Orvy-staged/Orvy.
  const std::string copy = *staging + "/" + base;
  if (Status st = CopyTree(new_app, copy); !st) {
    return Error(Sprintf("could not copy the update: %s", st.error().text().c_str()));
  }
  // Checks the copy rather than the unpacked app, since the copy is what gets staged.
  if (Status st = signer::VerifyApp(copy, installed->identifier, version, setup.key); !st) {
    return FailedCheck(st.error());
  }
  // Signed, so ours to run: a build that cannot load on this system stops here.
  if (Status st = CheckProgram(copy, version, setup.program_check); !st) return FailedCheck(st.error());

  // In place of an earlier staged build in one step; the earlier one goes with the copy's folder.
  const std::string staged = parent + "/" + std::string(kStagedFolder);
  if (setup.rename(*staging, staged) == 0) {
    remove_staging.path.clear();
    return Ok();
  }
  // These two mean that a staged folder with something in it is in the way; other errors are
  // final.
  if (errno != EEXIST && errno != ENOTEMPTY) return Wrap("could not stage the update", Errno("rename " + *staging));
  // After the exchange the staging path names the earlier build, so the guard is left armed to
  // remove it.
  if (setup.exchange(*staging, staged) == 0) return Ok();
  // These say that the exchange is not available here, which leaves removing the earlier build and
  // renaming as two steps. In between there is no staged build, but the installed one is
  // untouched.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return Wrap("could not stage the update", Errno("rename " + *staging));
  }
  RemoveTree(staged);
  if (setup.rename(*staging, staged) != 0) return Wrap("could not stage the update", Errno("rename " + *staging));
  remove_staging.path.clear();
  return Ok();
}

Status CheckProgram(const std::string& app, const std::string& version, std::chrono::milliseconds within) {
  const std::string program = app + "/bin/orvy";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Errno("pipe");
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto run = ReapedProgram::Start({.argv = {program, "--version"}, .in_fd = null, .out_fd = out[1], .new_session = false});
  // Our copy of the pipe's write end has to go as well, or reading would never reach the end of
  // the pipe.
  if (null >= 0) ::close(null);
  ::close(out[1]);
  if (!run) {
    ::close(out[0]);
    return Error(Sprintf("bin/orvy does not start: %s", run.error().text().c_str()));
  }
  ReapedProgram& child = **run;

  // Its answer, up to a few lines' worth; the rest is read and dropped so that it never
  // blocks on a full pipe. Once the program has ended (and all it started is gone) nothing
  // holds the pipe any more: what is left in it is read, and no more is waited for.
  std::string said;
  // Reading goes on past the limit, only keeping stops. With 1000 bytes held, a read of 4096 adds
  // 1024, giving 2024, and later reads add nothing.
  auto take = [&](int fd) {
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0 && said.size() < 1024) said.append(buf, static_cast<size_t>(std::min<ssize_t>(got, 1024)));
    return got;
  };
  const auto deadline = std::chrono::steady_clock::now() + within;
  bool late = false, open = true;
  for (;;) {
    // Whole milliseconds, rounded down: 0.4 ms left counts as 0 and is late. This also keeps a
    // negative timeout, which would wait without end, from reaching poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // poll skips a descriptor of -1. A pipe at its end would otherwise report at once in each
    // round and keep the loop spinning.
    pollfd p[2] = {{child.fd(), POLLIN, 0}, {open ? out[0] : -1, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    // A timeout or an interrupting signal goes back to the top, where the time left is worked out
    // anew.
    if (n <= 0) continue;
    if (p[1].revents != 0) {
      ssize_t got = take(out[0]);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open = false;
    }
    if (p[0].revents != 0) {
      while (open && take(out[0]) > 0) {
      }
      break;
    }
  }
  ::close(out[0]);
  if (late) child.Stop();
  std::optional<int> ended = child.Ended();
  // Being late fails the check even if a status is there after the stop.
  if (late || !ended) {
    return Error(Sprintf("bin/orvy --version did not end within %lld s",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(within).count())));
  }
  const int status = *ended;
  std::string first = said.substr(0, said.find('\n'));
  if (first.size() > 200) first = first.substr(0, 200);
  // Control characters become blanks because the line goes into error texts. An answer ending in
  // "\r\n" thus keeps a trailing blank and fails the exact comparison below.
  for (char& c : first) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // Comes before the exit status, which means something only for a program that ended by itself.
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

Status RefreshBundle(const std::string& bundle, const std::string& applications_dir) {
  // Null times set both of the folder's times to now.
  if (::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0) != 0) return Errno(bundle);
  // A desktop without the folder or the tool is no failure: the new times are then all there is to
  // do.
  if (applications_dir.empty() || !IsFolder(applications_dir) || ::access(kDesktopDatabaseTool, X_OK) != 0) {
    return Ok();
  }
  const char* argv[] = {kDesktopDatabaseTool, applications_dir.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kDesktopDatabaseTool, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return Error(Sprintf("%s: %s", kDesktopDatabaseTool, std::strerror(rc)));
  int status = 0;
  // Waits for the tool to end, so the caller is held up for as long as it runs and no zombie is
  // left.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errno(kDesktopDatabaseTool);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Here -1 stands for a tool ended by a signal, which has no exit status.
    return Error(Sprintf("%s: exit status %d", kDesktopDatabaseTool, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return Ok();
}

}  // namespace orvy::shell
