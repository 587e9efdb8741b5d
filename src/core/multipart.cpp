/*
 * Writes a form body piece by piece into a sink, and makes the boundary and the escaping it needs.
 * A part is a delimiter line, its headers, a blank line and then its raw bytes; the next delimiter
 * supplies the line break that ends them. Close comes last, after every Field, BeginFile and
 * Write, and a sink's failure goes back to the caller.
 */
#include "core/multipart.h"

#include <openssl/rand.h>

#include <random>

#include "common/text.h"

namespace orvy::core {

std::string NewBoundary() {
  unsigned char raw[30];
  // RAND_bytes returns 1 on success; otherwise random_device fills the whole array anew.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// For example, the file name a"b goes out as a\"b, and a line feed as the three characters %0A.
std::string EscapeQuotes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// A header value outside quotes: only the line breaks need taking out.
std::string OneLine(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

MultipartWriter::MultipartWriter(Sink out, std::string boundary)
    : out_(std::move(out)), boundary_(std::move(boundary)) {}

std::string MultipartWriter::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

Status MultipartWriter::BeginPart(std::string_view headers) {
  // The leading CRLF belongs to the delimiter, not to the part before it, so only the first
  // delimiter goes without.
  std::string head = first_ ? "--" : "\r\n--";
  first_ = false;
  // The headers passed in already end in CRLF, so the one added after them makes the blank line
  // that separates headers from content.
  head.append(boundary_).append("\r\n").append(headers).append("\r\n");
  return out_(head);
}

Status MultipartWriter::Field(std::string_view name, std::string_view value) {
  std::string headers = "Content-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n";
  ORVY_TRY(BeginPart(headers));
  return out_(value);
}

Status MultipartWriter::BeginFile(std::string_view field, std::string_view filename, std::string_view mime) {
  std::string headers = "Content-Disposition: form-data; name=\"" + EscapeQuotes(field) + "\"; filename=\"" +
                        EscapeQuotes(filename) + "\"\r\nContent-Type: " +
                        (mime.empty() ? std::string("application/octet-stream") : OneLine(mime)) + "\r\n";
  return BeginPart(headers);
}

Status MultipartWriter::Close() {
  std::string tail = first_ ? "--" : "\r\n--";
  tail.append(boundary_).append("--\r\n");
  return out_(tail);
}

}  // namespace orvy::core
