// multipart/form-data bodies, written part by part into any byte sink, so the same
// writer serves an in-memory form, a length count and a streamed upload.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::core {

// A fresh random boundary (60 hex digits).
std::string NewBoundary();

// A name or file name inside a quoted header parameter: backslashes and quotes get a
// backslash, and CR and LF are percent-encoded so no value can start a header line.
std::string EscapeQuotes(std::string_view value);

class MultipartWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  MultipartWriter(Sink out, std::string boundary);

  // "multipart/form-data; boundary=..."
  std::string ContentType() const;
  const std::string& boundary() const { return boundary_; }

  // A text field: its headers and its value.
  Status Field(std::string_view name, std::string_view value);
  // The headers of a file part; its bytes follow through Write. An empty mime means
  // "application/octet-stream".
  Status BeginFile(std::string_view field, std::string_view filename, std::string_view mime);
  Status Write(std::string_view bytes) { return out_(bytes); }
  // The closing boundary.
  Status Close();

 private:
  Status BeginPart(std::string_view headers);

  Sink out_;
  std::string boundary_;
  bool first_ = true;
};

}  // namespace orvy::core
