/*
 * Reads bytes at given positions from memory or from a file descriptor. Neither reader keeps a
 * position between calls, and a short count signals the end of the data.
 */
#include "internal/videoconv/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orvy::videoconv {

Result<size_t> MemoryReader::ReadAt(char* buf, size_t n, uint64_t at) {
  // Checked first so that the subtraction below cannot wrap.
  if (at >= data_.size()) return size_t{0};
  size_t got = std::min<uint64_t>(n, data_.size() - at);
  std::memcpy(buf, data_.data() + at, got);
  return got;
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is built before close, which may overwrite errno.
    Error e("stat " + path + ": " + std::strerror(errno));
    ::close(fd);
    return e;
  }
  return std::unique_ptr<FileReader>(new FileReader(fd, static_cast<uint64_t>(st.st_size)));
}

FileReader::~FileReader() { ::close(fd_); }

Result<size_t> FileReader::ReadAt(char* buf, size_t n, uint64_t at) {
  // Such a position does not fit off_t and counts as past the end.
  if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
  size_t got = 0;
  // pread may return less than asked before the end, so only 0 ends the loop early.
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read: ") + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace orvy::videoconv
