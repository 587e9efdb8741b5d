// The app key: names the service's ingest host, the app and the key its payloads are
// sealed to. Text form: the scheme's prefix, an environment word, "_", and the body in
// unpadded base64url.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::qeltanalytics {

inline constexpr std::string_view kKeyPrefix = "qlt_";

struct AppKey {
  int env = 0;        // 1 prod, 2 stage, 3 dev, 4 preview
  std::string id;     // 16 lower-case base32 characters
  std::string host;   // host and optional port
  std::string pub;    // the service's P-256 point, 65 bytes
  std::string skid;   // first 8 bytes of SHA-256 of pub
};

// The key, or its failure as one reason word: "prefix", "characters", "encoding",
// "length", "format", "checksum", "environment", "prefix_mismatch", "seal_key", "host".
Result<AppKey> ParseKey(std::string_view text);

// The environment's name in sessions and reports ("production" ...), empty for none.
std::string_view EnvName(int env);

// A host text, optionally with ":port": a lower-case DNS name or an IP address (IPv6 in
// brackets), a port of 1..65535 without sign or leading zero.
bool ValidHost(std::string_view host);
// "http" for the loopback names, else "https".
std::string_view Scheme(std::string_view host);

// Lower-case base32 (RFC 4648 alphabet, no padding).
std::string Base32Lower(std::string_view bytes);
// The first 8 bytes of SHA-256 of a public key.
std::string KeyId(std::string_view pub);

}  // namespace orvy::qeltanalytics
