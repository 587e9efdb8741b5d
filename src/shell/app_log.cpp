#include "shell/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/text.h"

namespace orvy::shell {

namespace {

Error Sys(const char* what, const std::string& path) {
  return Error(Sprintf("log: %s %s: %s", what, Quote(path).c_str(), std::strerror(errno)));
}

}  // namespace

Status SetupAppLog(const std::string& path) {
  if (path.empty()) return Ok();
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error("log: cannot create " + Quote(folder.string()) + ": " + ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && st.st_size > kLogLimit) {
    if (::unlink(path.c_str()) != 0) return Sys("cannot delete", path);
    exists = false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Sys("cannot open", path);
  // The mode asked for, whatever the umask says: others read logs to help.
  if (!exists) (void)::fchmod(fd, 0644);
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::dup(STDOUT_FILENO);
  if (::dup2(fd, STDOUT_FILENO) < 0) {
    Error e = Sys("cannot redirect into", path);
    ::close(fd);
    if (saved_out >= 0) ::close(saved_out);
    return e;
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    Error e = Sys("cannot redirect into", path);
    if (saved_out >= 0) ::dup2(saved_out, STDOUT_FILENO);
    ::close(fd);
    if (saved_out >= 0) ::close(saved_out);
    return e;
  }
  ::close(fd);
  if (saved_out >= 0) ::close(saved_out);
  // A file is fully buffered by default; a line at a time keeps the log readable while running.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A service that has the client log a line per frame could fill the disk in one run.
  SetLogFileLimit(kLogLimit);
  return Ok();
}

}  // namespace orvy::shell
