// Sealed payloads: each private value of an item is sealed on its own to the service's
// P-256 key with HPKE (RFC 9180: base mode, DHKEM(P-256, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM), bound by its associated data to its field, item kind, item identity and
// key. OpenSSL 3.0 has no HPKE, so the steps are built from EVP pieces.
//
// Blob: encoding byte (1 JSON, 2 raw DEFLATE of JSON), key id (8), enc (65), ciphertext,
// tag (16): 90 bytes more than the payload, sent as unpadded base64url.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "internal/qeltanalytics/json.h"
#include "internal/qeltanalytics/p256.h"

namespace orvy::qeltanalytics {

struct AppKey;

inline constexpr std::string_view kSealInfo = "qelt-analytics/1";
inline constexpr size_t kSealOverhead = 90;
inline constexpr size_t kCompressAbove = 4096;  // details longer than this are deflated
inline constexpr uint8_t kPlainJson = 1;
inline constexpr uint8_t kDeflatedJson = 2;

// "KEM" 0x0010 and "HPKE" 0x0010 0x0001 0x0001.
extern const std::string_view kKemSuite;
extern const std::string_view kHpkeSuite;

// LabeledExtract (length 0: HMAC-SHA256 keyed with the salt, 32 bytes) or LabeledExpand in
// one block (length 1..32).
Result<Secret> Labeled(std::string_view suite, std::string_view key, std::string_view label, std::string_view data,
                       size_t length);

struct Encapsulated {
  std::string enc;  // the ephemeral public point
  Secret shared;
};
// DHKEM Encap with a caller-given ephemeral key, to a recipient's 65-byte point.
Result<Encapsulated> Encap(EVP_PKEY* ephemeral, std::string_view recipient);

struct KeyNonce {
  Secret key;         // 16 bytes
  Secret base_nonce;  // 12 bytes
};
// KeySchedule, base mode, no PSK.
Result<KeyNonce> Schedule(const Secret& shared, std::string_view info);

// The five lines "qelt-analytics-aad-1", field, kind, identity, key id in hex; no final line feed.
std::string SealAad(std::string_view field, std::string_view kind, std::string_view identity, std::string_view skid);

// AES-128-GCM: the ciphertext followed by the 16-byte tag.
Result<std::string> AeadSeal(const Secret& key, const Secret& nonce, std::string_view aad, std::string_view plain);

// The blob for one payload.
Result<std::string> SealBlob(std::string_view pub, std::string_view skid, std::string_view aad,
                             std::string_view payload, uint8_t encoding, EVP_PKEY* ephemeral);

// The value sealed to the key as text, or the empty text when it cannot be encoded, no key
// pair can be made, or the blob would exceed `limit` bytes.
std::string Seal(const AppKey& key, std::string_view field, std::string_view kind, std::string_view identity,
                 const Json& value, size_t limit);
// The same for a value already encoded as JSON text.
std::string SealText(const AppKey& key, std::string_view field, std::string_view kind, std::string_view identity,
                     std::string json, size_t limit);

// Raw DEFLATE (no zlib or gzip wrapper) at the best level.
Result<std::string> Deflate(std::string_view data);

}  // namespace orvy::qeltanalytics
