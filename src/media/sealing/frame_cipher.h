// The two primitives of frame sealing on OpenSSL: HMAC-SHA-256 for the frame-key
// derivation and AES-128-GCM with a 12-byte tag for the frames themselves.
//
// A FrameCipher is immutable after construction and is used by many threads at once (the
// capture path, encoder queues, receive tasks). OpenSSL cipher contexts are not safe to
// share, so each thread keeps its own pair of contexts and loads a cipher's key into it
// only when that thread last used another cipher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"

namespace orvy::media {

inline constexpr size_t kFrameKeySize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 12;

using FrameKey = std::array<uint8_t, kFrameKeySize>;

// HMAC-SHA-256 of data under key.
Result<std::array<uint8_t, 32>> HmacSha256(std::span<const uint8_t> key,
                                           std::span<const uint8_t> data);

// The 14-byte label every client mixes into frame keys (a setting of the build).
std::string_view FrameKeyLabel();

// The AES-128 key of one sender and generation: the first 16 bytes of HMAC-SHA-256 keyed
// with the base key over the label and the generation as a big-endian 32-bit number.
Result<FrameKey> DeriveFrameKey(std::span<const uint8_t> base, uint32_t generation);

class FrameCipher;

// One sealing or opening on the calling thread's context. Additional data comes first,
// then the text in any number of pieces (each encrypted or decrypted in place), then the
// finish. Use it at once and on one thread; a thread runs one operation at a time.
class GcmOp {
 public:
  GcmOp(const GcmOp&) = delete;
  GcmOp& operator=(const GcmOp&) = delete;
  GcmOp(GcmOp&&) = default;

  Status Aad(std::span<const uint8_t> data);
  Status Crypt(std::span<uint8_t> text);
  // Sealing: writes the 12-byte tag.
  Status FinishSeal(std::span<uint8_t, kTagSize> tag);
  // Opening: checks the tag; a mismatch is the authentication error.
  Status FinishOpen(std::span<const uint8_t, kTagSize> tag);

 private:
  friend class FrameCipher;
  explicit GcmOp(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // EVP_CIPHER_CTX, owned by the thread
};

class FrameCipher {
 public:
  explicit FrameCipher(const FrameKey& key);
  ~FrameCipher();
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;

  Result<GcmOp> BeginSeal(std::span<const uint8_t, kNonceSize> nonce) const;
  Result<GcmOp> BeginOpen(std::span<const uint8_t, kNonceSize> nonce) const;

 private:
  Result<GcmOp> Begin(bool seal, std::span<const uint8_t, kNonceSize> nonce) const;

  FrameKey key_;
  uint64_t serial_;  // tells a thread whether its context already holds this key
};

// The error text of a frame whose tag does not match.
inline constexpr std::string_view kAuthFailed = "cipher: message authentication failed";

}  // namespace orvy::media
