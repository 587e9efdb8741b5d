/*
 * Unpacks a tar, plain or gzipped, into a folder, one entry at a time in archive order. An entry's
 * path is checked and split first, then its parent folders are made or verified, and only then is
 * the file, folder or symlink created. The first error ends the run and leaves on disk what was
 * already written.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/text.h"
#include "shell/updates/update_install.h"
#include "signer/manifest.h"

namespace orvy::shell {

namespace fs = std::filesystem;

namespace {

// Drops empty pieces, so "a//b/" gives "a" and "b"; "." and ".." are kept for Entry to judge.
std::vector<std::string> Names(std::string_view path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) names.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return names;
}

Error Refused(const std::string& path, const char* why) {
  return Error(Sprintf("%s: %s", Quote(path).c_str(), why));
}

// Makes the entry's parent folders, each a real folder of ours: an entry never lands
// through a link an earlier entry made.
Status Parents(const std::string& dir, const std::vector<std::string>& names) {
  std::string at = dir;
  // Stops before the last name, which Entry creates itself. Missing folders are made here because
  // a tar may list a file without its folder.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at += "/" + names[i];
    struct stat st;
    // lstat looks at the name itself, so a symlink to a folder fails the S_ISDIR test below.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error(Sprintf("%s: not a folder", Quote(names[i]).c_str()));
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0) return Error(Sprintf("%s: %s", at.c_str(), std::strerror(errno)));
  }
  return Ok();
}

Status WriteFile(archive* a, const std::string& path, mode_t mode) {
  // O_EXCL makes a second entry of the same name an error instead of overwriting the first. The
  // file stays 0600 until its data is complete; fchmod then sets the mode, which the umask does
  // not alter.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Sprintf("%s: %s", path.c_str(), std::strerror(errno)));
  const void* buf;
  size_t size;
  la_int64_t offset;
  Status st;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Stricter than the header loop in ExtractArchive: a warning while reading data also fails the
    // file.
    if (r != ARCHIVE_OK) {
      st = Error(archive_error_string(a) ? archive_error_string(a) : "unreadable data");
      break;
    }
    // Each block goes to its own offset, so gaps between the blocks of a sparse entry read as
    // zeros.
    if (::pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size)) {
      st = Error(Sprintf("%s: %s", path.c_str(), std::strerror(errno)));
      break;
    }
  }
  if (st && ::fchmod(fd, mode) != 0) st = Error(Sprintf("%s: %s", path.c_str(), std::strerror(errno)));
  // The descriptor is closed on every path, but its error counts only when nothing failed earlier,
  // so the first cause is the one returned.
  if (::close(fd) != 0 && st) st = Error(Sprintf("%s: %s", path.c_str(), std::strerror(errno)));
  return st;
}

Status Entry(archive* a, archive_entry* e, const std::string& dir) {
  const char* raw = archive_entry_pathname(e);
  std::string path = raw ? raw : "";
  if (path.empty()) return Error("an entry without a name");
  if (path.front() == '/') return Refused(path, "an absolute path");
  std::vector<std::string> names = Names(path);
  for (const auto& n : names) {
    // Refused wherever it stands, so even "a/../b", which would end inside the folder, is an
    // error.
    if (n == "..") return Refused(path, "the path leaves the image");
  }
  // After this "./usr/./bin" is "usr", "bin", and the path built below has no "." in it.
  std::erase(names, std::string("."));
  if (names.empty()) return Ok();  // the archive's own top folder "./"
  if (archive_entry_hardlink(e) != nullptr) return Refused(path, "a hard link");
  mode_t type = archive_entry_filetype(e);
  mode_t perm = archive_entry_perm(e);
  if (perm & (S_ISUID | S_ISGID)) return Refused(path, "setuid or setgid");
  ORVY_TRY(Parents(dir, names));
  std::string rel;
  for (const auto& n : names) rel += (rel.empty() ? "" : "/") + n;
  std::string full = dir + "/" + rel;
  switch (type) {
    case AE_IFREG:
      // Only the execute bits matter, and any one is enough: 0700 becomes 0755, and 0600 becomes
      // 0644.
      return WriteFile(a, full, (perm & 0111) ? 0755 : 0644);
    case AE_IFDIR: {
      struct stat st;
      // A folder may exist already, made by Parents for an earlier entry or listed twice; that is
      // no error.
      if (::lstat(full.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Refused(path, "not a folder");
        return Ok();
      }
      if (::mkdir(full.c_str(), 0755) != 0) return Error(Sprintf("%s: %s", full.c_str(), std::strerror(errno)));
      return Ok();
    }
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      std::string t = target ? target : "";
      // Judged again on the whole tree after the copy, when every link it passes exists.
      ORVY_TRY(signer::LinkStaysInside(dir, rel, t));
      // symlink fails when the name is taken, so a link never replaces an earlier entry.
      if (::symlink(t.c_str(), full.c_str()) != 0) return Error(Sprintf("%s: %s", full.c_str(), std::strerror(errno)));
      return Ok();
    }
    default:
      return Refused(path, "a device, FIFO or socket");
  }
}

}  // namespace

Status ExtractArchive(const std::string& archive_path, const std::string& dir) {
  // The deleter frees the reader on every return, and the error texts are read before that
  // happens.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not an archive");
  }
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return Ok();
    // A warning still comes with a usable header, so the entry goes on to the checks in Entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable");
    }
    ORVY_TRY(Entry(a.get(), e, dir));
  }
}

}  // namespace orvy::shell
