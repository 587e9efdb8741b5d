#include "core/settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/owned_fd.h"
#include "common/text.h"

namespace orvy::core {

namespace fs = std::filesystem;

namespace {

Error SystemError(const char* what, const fs::path& path, int err) {
  return Error(Sprintf("%s %s: %s", what, path.c_str(), std::strerror(err)));
}

// Creates each missing folder of the path with mode 0700. The mode is set again after
// mkdir because the umask may have narrowed it to something we cannot use.
Status MakeFolders(const fs::path& dir) {
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return SystemError("create folder", cur, ENOTDIR);
      continue;
    }
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return SystemError("create folder", cur, errno);
    }
    ::chmod(cur.c_str(), 0700);
  }
  return Ok();
}

using Fd = OwnedFd;

// Narrows our own settings folder to 0700: one that group or others can write is not read
// from (ReadSettingsFile). A folder of another user, or a shared one (sticky), is left alone.
void TightenFolder(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) return;
  ::chmod(dir.c_str(), st.st_mode & 07700);
}

// 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes the rename itself durable; without it a power cut could bring back the old name.
void SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<fs::path> SettingsDir(const Getenv& getenv) {
  if (const char* dir = getenv("ORVY_CONFIG_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir);
  }
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "orvy";
  }
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config" / "orvy";
  }
  return Error("no settings folder: neither $XDG_CONFIG_HOME nor $HOME is set");
}

Result<fs::path> SettingsDir() {
  return SettingsDir([](const char* name) { return std::getenv(name); });
}

Result<std::optional<std::string>> ReadSettingsFile(const fs::path& path) {
  auto refuse = [&](const std::string& why) { return Error(path.string() + ": " + why); };
  // The folder is opened first and the file inside it, so that what is checked is what is
  // read, whatever is renamed meanwhile.
  fs::path dir = path.parent_path();
  Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return SystemError("open", dir, errno);
  }
  struct stat st;
  if (::fstat(folder.fd, &st) != 0) return SystemError("open", dir, errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return refuse(Sprintf("its folder is owned by another user (uid %u)", unsigned(st.st_uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("its folder is writable by group or others");

  // Non-blocking, so that a FIFO put in its place is refused instead of waited on.
  Fd file(::openat(folder.fd, path.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return refuse("a symbolic link, not a regular file");
    return SystemError("open", path, errno);
  }
  if (::fstat(file.fd, &st) != 0) return SystemError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse(Sprintf("owned by another user (uid %u)", unsigned(st.st_uid)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
  if (static_cast<uint64_t>(st.st_size) > kSettingsFileLimit) return refuse("larger than 4 MiB");

  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (out.size() + static_cast<size_t>(n) > kSettingsFileLimit) return refuse("larger than 4 MiB");
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Status WriteSettingsFile(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) ORVY_TRY(MakeFolders(dir));
  TightenFolder(dir.empty() ? fs::path(".") : dir);
  return ReplaceFile(path, bytes);
}

Status ReplaceFile(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  // The temporary file lies in the same folder so that the rename never crosses file
  // systems; mkostemp opens it exclusively with mode 0600.
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create", tmp, errno);

  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SystemError(what, path, err);
  };
  if (int err = WriteAll(fd, bytes); err != 0) return fail("write", err);
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("replace", path, err);
  }
  SyncFolder(dir);
  return Ok();
}

size_t RemoveStaleTempFiles(const fs::path& dir, std::initializer_list<std::string_view> names,
                            fs::file_time_type before) {
  // The shape mkostemp gives the writer's template: "." name "." and six letters or digits.
  auto stale_shape = [&](std::string_view entry) {
    for (std::string_view name : names) {
      if (entry.size() != name.size() + 8 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
          entry[name.size() + 1] != '.') {
        continue;
      }
      std::string_view tail = entry.substr(name.size() + 2);
      return std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    }
    return false;
  };
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!stale_shape(it->path().filename().string())) continue;
    std::error_code st;
    if (it->symlink_status(st).type() != fs::file_type::regular) continue;
    auto changed = fs::last_write_time(it->path(), st);
    if (st || changed >= before) continue;
    if (fs::remove(it->path(), st)) ++removed;
  }
  return removed;
}

}  // namespace orvy::core
