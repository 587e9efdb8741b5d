// Random-access reading of a video that is never loaded whole: a few bytes at a time at a
// position, from a file or from bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::videoconv {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes at `at`. Fewer than n (0 included) means the data ended there;
  // an error is a failure of the source itself.
  virtual Result<size_t> ReadAt(char* buf, size_t n, uint64_t at) = 0;
};

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t at) override;

 private:
  std::string_view data_;
};

class FileReader final : public Reader {
 public:
  // Opens the file for reading and takes its size.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  uint64_t size() const { return size_; }
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t at) override;

 private:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

}  // namespace orvy::videoconv
