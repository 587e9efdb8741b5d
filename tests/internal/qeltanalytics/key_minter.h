// App keys for the tests: any prefix and environment word, any byte values, host, point and
// checksum; by default a valid production key for "ingest.example" sealing to the RFC 9180
// A.3.1 recipient key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvy::qeltanalytics::testing {

// A.3.1's pkRm and the first 8 bytes of its SHA-256.
std::string VectorRecipientPoint();
inline constexpr const char* kVectorSkidHex = "8710cee59cfe355a";

std::string Unhex(const std::string& hex);

struct KeySpec {
  std::string prefix = "qlt_";
  std::string word = "prod";
  uint8_t format = 1;
  uint8_t env = 1;
  std::string id = "0123456789";  // 10 bytes
  std::string pub = VectorRecipientPoint();
  std::string host = "ingest.example";
  std::optional<uint8_t> host_length;  // default: the host's length
  std::optional<std::string> checksum;  // 4 bytes; default: the right one
  bool bad_checksum = false;            // the right one with one bit flipped
};

// The key text; `body` gets the decoded body when wanted.
std::string MintKey(const KeySpec& spec, std::string* body = nullptr);

}  // namespace orvy::qeltanalytics::testing
