// Reads a multipart/form-data body back with Python's email package, an independent
// parser of what the client wrote (multipart_check.py beside this file).
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/text.h"
#include "core/json.h"
#include "fake_service/run_tool.h"

namespace orvy::testing {

using core::Json;

inline std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char b : d) hex += Sprintf("%02x", b);
  return hex;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// For each part in order: {"name", "filename" (or null), "type" (or null), "length",
// "sha256"}. A body Python finds defects in fails the test.
inline Json ParseMultipart(const std::string& content_type, const std::string& body) {
  char path[] = "/tmp/orvy-form-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return Json();
  bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  EXPECT_TRUE(written);
  std::string out = fake::RunTool("/usr/bin/python3 " + ShellQuote(std::string(ORVY_SOURCE_DIR) +
                                                                   "/tests/core/multipart_check.py") +
                                  " " + ShellQuote(content_type) + " " + path);
  std::remove(path);
  Json j = Json::parse(out, nullptr, false);
  EXPECT_TRUE(j.is_array()) << out;
  return j;
}

}  // namespace orvy::testing
