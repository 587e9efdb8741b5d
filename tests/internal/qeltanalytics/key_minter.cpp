/*
 * Builds app keys as text: a readable head, then the base64url form of format, environment, id,
 * point, host length, host and a four-byte checksum. Nothing is validated, so a test can mint a
 * key that is wrong in one chosen place.
 */
#include "internal/qeltanalytics/key_minter.h"

#include <openssl/sha.h>

#include "common/base64.h"

namespace orvy::qeltanalytics::testing {

// An odd last digit is ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string VectorRecipientPoint() {
  return Unhex(
      "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6aa8f"
      "80e30f1d128aafd68a2ce72ea0");
}

std::string MintKey(const KeySpec& spec, std::string* body_out) {
  std::string body;
  body.push_back(char(spec.format));
  body.push_back(char(spec.env));
  body += spec.id;
  body += spec.pub;
  body.push_back(char(spec.host_length.value_or(uint8_t(spec.host.size()))));
  body += spec.host;
  std::string head = spec.prefix + spec.word + "_";
  // The checksum covers the head too, so a body moved under another word no longer matches.
  std::string signed_part = head + body;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size(), digest);
  if (spec.bad_checksum) digest[0] ^= 1;
  // An explicit checksum wins over the computed one, flipped or not.
  body += spec.checksum.value_or(std::string(reinterpret_cast<const char*>(digest), 4));
  if (body_out) *body_out = body;
  return head + Base64URLEncode(body);
}

}  // namespace orvy::qeltanalytics::testing
