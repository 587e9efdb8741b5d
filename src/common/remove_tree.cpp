/*
 * Deletes a directory tree depth first, working from open folder descriptors rather than from full
 * paths. RemoveTree splits its path into folder and last name, and the RemoveTreeAt overloads
 * supply the stat that RemoveSeen compares with what it opens. RemoveSeen then calls itself for
 * what the folder holds. An entry that has already vanished counts as removed.
 */
#include "common/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvy {

namespace {

int RemoveSeen(int dirfd, const char* name, const struct stat& seen, int depth, int max_depth) {
  if (!S_ISDIR(seen.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  if (depth >= max_depth) return ELOOP;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  struct stat now;
  // The name could have changed hands between the stat and the open; device and inode together
  // prove that this is still the same folder.
  if (::fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
    ::close(fd);
    return ESTALE;
  }
  // From here the stream owns fd, and closedir closes it; only when fdopendir fails is it still
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    int e2 = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
                 ? (errno == ENOENT ? 0 : errno)
                 : RemoveSeen(fd, e->d_name, st, depth + 1, max_depth);
    // A failed entry does not stop its siblings from being removed; the first error is kept, and
    // the folder itself then stays.
    if (e2 != 0 && err == 0) err = e2;
  }
  ::closedir(d);
  if (err != 0) return err;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

int RemoveTreeAt(int dirfd, const char* name, int max_depth) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  return RemoveSeen(dirfd, name, st, 0, max_depth);
}

int RemoveTreeAt(int dirfd, const char* name, const struct stat& seen, int max_depth) {
  return RemoveSeen(dirfd, name, seen, 0, max_depth);
}

int RemoveTree(const std::string& path, int max_depth) {
  size_t slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return EINVAL;
  // Trailing slashes go first: "/a/b//" becomes "/a/b", opened as folder "/a" with name "b". A
  // path of slashes alone, or an empty one, has no name to remove.
  std::string trimmed = path.substr(0, slash + 1);
  slash = trimmed.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name == "." || name == "..") return EINVAL;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = RemoveTreeAt(fd, name.c_str(), max_depth);
  ::close(fd);
  return err;
}

}  // namespace orvy
