#include "internal/qeltanalytics/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/owned_fd.h"
#include "internal/qeltanalytics/json.h"

namespace orvy::qeltanalytics {

namespace {

// Far larger than any record; a bigger file is not one of ours.
constexpr int64_t kMaxFile = 64 * 1024;

using Fd = OwnedFd;

}  // namespace

std::optional<State> ParseState(std::string_view text) {
  OrderedJson doc = ParseOutside(text);
  FieldReader r(doc);
  if (doc.is_discarded() || !r.ok()) return std::nullopt;
  State st;
  r.Bool("Chosen", st.chosen);
  r.Bool("Usage", st.usage);
  r.Bool("Diagnostics", st.diagnostics);
  r.Int("Version", st.version);
  r.Text("Day", st.day);
  r.Text("Week", st.week);
  r.Text("Month", st.month);
  r.Text("First", st.first);
  r.Text("Rel", st.rel);
  r.Text("Env", st.env);
  r.Int("Start", st.start);
  if (!r.ok()) return std::nullopt;
  return st;
}

std::optional<std::string> ReadWhole(const std::string& path, int64_t max, struct stat* info) {
  // The folder is opened first and the file inside it, so that what is checked is what is
  // read, whatever is renamed meanwhile.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (folder.fd < 0 || fstat(folder.fd, &st) != 0) return std::nullopt;
  // Another user could have put the file there, or swap it at any time.
  if (st.st_uid != geteuid() && st.st_uid != 0) return std::nullopt;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  // Non-blocking, so that a FIFO put in its place is refused instead of waited on.
  Fd file(openat(folder.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0 || fstat(file.fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  if (st.st_size > max) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The file may have grown since fstat.
    if (int64_t(text.size()) + n > max) return std::nullopt;
    text.append(buf, size_t(n));
  }
  if (info != nullptr) *info = st;
  return text;
}

std::optional<State> ReadState(const std::string& path) {
  std::optional<std::string> text = ReadWhole(path, kMaxFile);
  if (!text) return std::nullopt;
  return ParseState(*text);
}

bool WriteState(const std::string& dir, const std::string& name, const State& st) {
  OrderedJson doc = {{"Chosen", st.chosen}, {"Usage", st.usage}, {"Diagnostics", st.diagnostics},
                     {"Version", st.version}, {"Day", st.day},     {"Week", st.week},
                     {"Month", st.month},     {"First", st.first}, {"Rel", st.rel},
                     {"Env", st.env},         {"Start", st.start}};
  return WriteWhole(dir, name, doc.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

bool WriteWhole(const std::string& dir, const std::string& name, std::string_view text) {
  if (dir.empty()) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Our own folder that group or others can write is narrowed, as the settings folder is:
  // ReadWhole reads nothing from it otherwise. Another user's, or a shared one, is left alone.
  struct stat folder;
  if (stat(dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == geteuid() &&
      (folder.st_mode & S_ISVTX) == 0 && (folder.st_mode & 077) != 0) {
    chmod(dir.c_str(), folder.st_mode & 07700);
  }
  std::string path = dir + "/" + name;
  std::string tmp = path + ".tmp";
  // Non-blocking and not through a link: a FIFO or a link planted in its place fails the
  // write instead of hanging it or sending it elsewhere.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  // An earlier temp file may have been left with other bits.
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

}  // namespace orvy::qeltanalytics
