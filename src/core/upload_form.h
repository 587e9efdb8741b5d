// The plan and the body of a streamed multipart upload. Planning writes the form once
// with each file's part left as a gap of its measured size, which gives the exact
// Content-Length; the reader then hands the HTTP client the form's bytes from memory
// and each file's bytes read from disk straight into the client's own buffer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/core.h"

namespace orvy::core {

// One stretch of the body: the form's own bytes (boundaries, part headers, fields), or
// the bytes of one file.
struct FormPiece {
  std::string text;
  std::optional<size_t> file;  // the index into the files; the text is empty then
};

struct UploadForm {
  std::string boundary;
  std::vector<FormFile> files;  // in the given order
  std::vector<uint64_t> sizes;  // of each file, when planned
  std::vector<FormPiece> pieces;
  uint64_t length = 0;  // of the whole body
};

// A fresh boundary, each file's size (a file that cannot be measured fails the plan)
// and the body: the fields in byte order of their names, then each file's part, then
// the closing boundary.
Result<UploadForm> PlanForm(const std::map<std::string, std::string>& fields, const std::vector<FormFile>& files);

// The body of a planned form, read in order. Each file gives exactly its planned size,
// opened when its turn comes: a file grown since planning is cut there, one that shrank
// fails ("%s: unexpected EOF"), one that does not open gives the opening's error. File
// bytes go to the progress writer as they are read, never the form's own.
class FormReader {
 public:
  FormReader(const UploadForm& form, ProgressWriter progress);
  ~FormReader();
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  // Fills as much of buf as the body has left; 0 at its end.
  Result<size_t> Read(std::span<char> buf);
  // Body bytes handed out so far.
  uint64_t taken() const { return taken_; }

 private:
  Result<size_t> readFile(size_t index, std::span<char> buf);
  void next();

  const UploadForm& form_;
  ProgressWriter progress_;
  size_t piece_ = 0;  // the current piece
  uint64_t at_ = 0;   // its bytes handed out
  int fd_ = -1;       // the current piece's file, once open
  uint64_t taken_ = 0;
  std::optional<Error> failed_;  // every read after a failure gives it again
};

}  // namespace orvy::core
