#include "core/settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

std::optional<std::string> ReadSettingsFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteSettingsFile(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) ORVY_TRY(MakeFolders(dir));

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

}  // namespace orvy::core
