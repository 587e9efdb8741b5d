/*
 * Derives frame keys with HMAC-SHA-256 and runs AES-128-GCM on contexts kept per thread. A
 * FrameCipher holds only a key and a serial number; Begin picks the thread's context for the
 * direction, loads the key if another one is in it, sets the nonce and hands the context to a
 * GcmOp. That operation borrows the context, so the next Begin in the same direction on the thread
 * ends its usefulness.
 */
#include "media/sealing/frame_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <climits>

#ifndef ORVY_FRAME_KEY_LABEL
// The label is hashed into every frame key, so clients built with different labels cannot open
// each other's frames.
#define ORVY_FRAME_KEY_LABEL "orvy-frame-key"
#endif

namespace orvy::media {
namespace {

constexpr std::string_view kLabel = ORVY_FRAME_KEY_LABEL;
static_assert(kLabel.size() == 14, "the frame-key label is 14 bytes");

// Starts at 1 because a ThreadCtx uses 0 for "no key loaded".
std::atomic<uint64_t> next_serial{1};

// Reports the oldest queued OpenSSL error and empties the queue, so a later failure does not pick
// up a stale reason. With nothing queued, as after a failed length check, the text ends at what.
Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "cipher: ";
  text += what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(std::move(text));
}

// Fetched once: an implicit fetch on every initialisation would cost a method lookup.
const EVP_CIPHER* Aes128Gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// A thread's own context for one direction, and which cipher's key it holds.
struct ThreadCtx {
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx;
  uint64_t keyed = 0;
};

// Two contexts let a thread that alternates between sealing and opening keep both keys loaded.
thread_local ThreadCtx tl_seal;
thread_local ThreadCtx tl_open;

bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// The tag goes in and out as a parameter: a control call would be translated into one
// on every frame.
OSSL_PARAM TagParam(uint8_t* tag) {
  // The parameter only points at the tag, so the buffer must outlive the call that uses it.
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize);
}

}  // namespace

Result<std::array<uint8_t, 32>> HmacSha256(std::span<const uint8_t> key,
                                           std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (!FitsInt(key.size()) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    return SslError("hmac failed");
  }
  return out;
}

std::string_view FrameKeyLabel() { return kLabel; }

Result<FrameKey> DeriveFrameKey(std::span<const uint8_t> base, uint32_t generation) {
  // Generation 258 ends the 18-byte message with 00 00 01 02.
  uint8_t msg[kLabel.size() + 4];
  std::copy(kLabel.begin(), kLabel.end(), msg);
  msg[kLabel.size() + 0] = static_cast<uint8_t>(generation >> 24);
  msg[kLabel.size() + 1] = static_cast<uint8_t>(generation >> 16);
  msg[kLabel.size() + 2] = static_cast<uint8_t>(generation >> 8);
  msg[kLabel.size() + 3] = static_cast<uint8_t>(generation);
  auto digest = HmacSha256(base, msg);
  if (!digest) return std::move(digest).error();
  FrameKey key;
  std::copy_n(digest->begin(), key.size(), key.begin());
  OPENSSL_cleanse(digest->data(), digest->size());
  return key;
}

// A serial number, unlike the object's address, is not reused after the cipher is destroyed, so a
// context cannot mistake a new key for an old one.
FrameCipher::FrameCipher(const FrameKey& key) : key_(key), serial_(next_serial++) {}

FrameCipher::~FrameCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<GcmOp> FrameCipher::BeginSeal(std::span<const uint8_t, kNonceSize> nonce) const {
  return Begin(true, nonce);
}

Result<GcmOp> FrameCipher::BeginOpen(std::span<const uint8_t, kNonceSize> nonce) const {
  return Begin(false, nonce);
}

Result<GcmOp> FrameCipher::Begin(bool seal, std::span<const uint8_t, kNonceSize> nonce) const {
  ThreadCtx& tc = seal ? tl_seal : tl_open;
  int enc = seal ? 1 : 0;
  if (!tc.ctx) {
    const EVP_CIPHER* cipher = Aes128Gcm();
    if (cipher == nullptr) return SslError("AES-128-GCM is not available");
    tc.ctx.reset(EVP_CIPHER_CTX_new());
    // Sets only the algorithm and direction; key and nonce follow below.
    if (!tc.ctx || EVP_CipherInit_ex2(tc.ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1) {
      tc.ctx.reset();
      return SslError("cannot make a cipher context");
    }
    tc.keyed = 0;
  }
  // The default nonce length of GCM is the 12 bytes we use.
  const uint8_t* key = tc.keyed == serial_ ? nullptr : key_.data();
  if (EVP_CipherInit_ex2(tc.ctx.get(), nullptr, key, nonce.data(), enc, nullptr) != 1) {
    // After a failure the context's key is uncertain, so the next Begin loads it again.
    tc.keyed = 0;
    return SslError("cannot set the key");
  }
  tc.keyed = serial_;
  return GcmOp(tc.ctx.get());
}

Status GcmOp::Aad(std::span<const uint8_t> data) {
  if (data.empty()) return Ok();
  int outl = 0;
  if (!FitsInt(data.size()) ||
      EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), nullptr, &outl, data.data(),
                       static_cast<int>(data.size())) != 1) {
    return SslError("additional data rejected");
  }
  return Ok();
}

Status GcmOp::Crypt(std::span<uint8_t> text) {
  if (text.empty()) return Ok();
  int outl = 0;
  if (!FitsInt(text.size()) ||
      EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), text.data(), &outl, text.data(),
                       static_cast<int>(text.size())) != 1 ||
      static_cast<size_t>(outl) != text.size()) {
    return SslError("update failed");
  }
  return Ok();
}

// GCM has no padding, so the final call puts nothing in rest; it completes the tag, which can be
// read only afterwards.
Status GcmOp::FinishSeal(std::span<uint8_t, kTagSize> tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t rest[16];
  int outl = 0;
  OSSL_PARAM params[] = {TagParam(tag.data()), OSSL_PARAM_construct_end()};
  if (EVP_CipherFinal_ex(ctx, rest, &outl) != 1 || EVP_CIPHER_CTX_get_params(ctx, params) != 1) {
    return SslError("seal failed");
  }
  return Ok();
}

// Crypt has already decrypted the text in place by now, so the caller must discard it when this
// fails.
Status GcmOp::FinishOpen(std::span<const uint8_t, kTagSize> tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t expected[kTagSize];
  // Parameters take a writable pointer, hence the copy of the const tag.
  std::copy(tag.begin(), tag.end(), expected);
  OSSL_PARAM params[] = {TagParam(expected), OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) {
    return SslError("cannot set the tag");
  }
  uint8_t rest[16];
  int outl = 0;
  if (EVP_CipherFinal_ex(ctx, rest, &outl) != 1) {
    // A mismatch is an expected outcome and must not leave its error queued for the next SslError.
    ERR_clear_error();
    return Error(std::string(kAuthFailed));
  }
  return Ok();
}

}  // namespace orvy::media
