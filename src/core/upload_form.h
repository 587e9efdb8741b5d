// The plan and the body of a streamed multipart upload. The same writer makes the body
// twice: once as a dry run that only counts (file bytes taken from the sizes measured
// when planning), for the exact Content-Length, and once for real, with the files read
// from disk in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/core.h"
#include "core/multipart.h"

namespace orvy::core {

struct UploadForm {
  std::string boundary;
  std::map<std::string, std::string> fields;  // written in byte order of the names
  std::vector<FormFile> files;                // in the given order
  std::vector<uint64_t> sizes;                // of each file, when planned
  uint64_t length = 0;                        // of the whole body
};

// A fresh boundary, each file's size (a file that cannot be measured fails the plan)
// and the body's length from a dry run.
Result<UploadForm> PlanForm(const std::map<std::string, std::string>& fields, const std::vector<FormFile>& files);

// Writes file i's bytes into the part.
using FilePartFn = std::function<Status(MultipartWriter& part, size_t index)>;

// The body: the fields, then each file's part, then the closing boundary. The first
// error ends it.
Status WriteForm(const UploadForm& form, const MultipartWriter::Sink& out, const FilePartFn& file_part);

// Exactly `size` bytes of the file into the part and then to the progress writer: a
// file grown since planning is cut there; one that shrank fails ("%s: unexpected
// EOF"). A file that does not open gives the opening's error.
Status CopyFile(MultipartWriter& part, const std::string& path, uint64_t size, const ProgressWriter& progress);

}  // namespace orvy::core
