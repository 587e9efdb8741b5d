/*
 * Encrypts the still pictures of a running share and uploads them, or removes the preview when the
 * share ends. PublishSharePreview drives it: a picture goes through Seal, which makes the id and
 * key on first use, and on to SealPicture, which builds the blob; no picture goes to End. on_
 * tells whether share_ and key_ mean anything, so the three are read and changed together under
 * mu_.
 */
#include "shell/ops/share_previews.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "common/base64.h"
#include "common/log.h"
#include "common/random.h"
#include "core/core.h"

namespace orvy::shell {

namespace {

constexpr std::string_view kPreviewPath = "/api/v1/voice/preview";

std::string_view Chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Error CipherError(std::string_view step) { return Error("share preview: AES-256-GCM " + std::string(step) + " failed"); }

}  // namespace

Result<std::string> SealPicture(std::span<const uint8_t> picture, std::span<const uint8_t, kPreviewKeySize> key,
                                std::span<const uint8_t, kPreviewIdSize> id,
                                std::span<const uint8_t, kPreviewNonceSize> nonce) {
  // 16 label bytes plus 22 characters of id give 38 bytes that are authenticated but not stored in
  // the blob; the opener has to rebuild them exactly.
  std::string aad = std::string(kPreviewLabel) + Base64URLEncode(Chars(id));
  std::string out;
  out.reserve(kPreviewHeadSize + picture.size() + kPreviewTagSize);
  out.append(kPreviewMagic);
  out.append(Chars(id));
  out.append(Chars(nonce));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return CipherError("set-up");
  // GCM's default nonce length is the 12 bytes of the format.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return CipherError("set-up");
  }
  int len = 0;
  // A null output pointer makes OpenSSL take the input as additional data, which must come before
  // the picture.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    return CipherError("additional data");
  }
  // head is 4 + 16 + 12 = 32 here, so a 1000-byte picture fills bytes 32 to 1031 and its tag 1032
  // to 1047.
  size_t head = out.size();
  out.resize(head + picture.size() + kPreviewTagSize);
  auto* dst = reinterpret_cast<uint8_t*>(out.data()) + head;
  if (!picture.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &len, picture.data(), static_cast<int>(picture.size())) != 1) {
    return CipherError("sealing");
  }
  int tail = 0;
  // GCM has no padding, so the final step yields no bytes; it completes the tag, which can be read
  // only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + picture.size(), &tail) != 1 || tail != 0) return CipherError("sealing");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kPreviewTagSize),
                          dst + picture.size()) != 1) {
    return CipherError("tag");
  }
  return out;
}

SharePreviews::~SharePreviews() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> SharePreviews::Seal(std::span<const uint8_t> picture) {
  std::array<uint8_t, kPreviewNonceSize> nonce{};
  std::lock_guard lock(mu_);
  if (!on_) {
    ORVY_TRY(RandomFill(share_));
    Status keyed = RandomFill(key_);
    if (!keyed.ok()) {
      OPENSSL_cleanse(key_.data(), key_.size());
      return std::move(keyed).error();
    }
    // Set last, so a failed random fill leaves no half-made pair in use and the next call starts
    // over.
    on_ = true;
  }
  // Drawn anew for each picture, because GCM loses its protection when a nonce repeats under one
  // key.
  ORVY_TRY(RandomFill(nonce));
  return SealPicture(picture, key_, share_, nonce);
}

void SharePreviews::End() {
  std::lock_guard lock(mu_);
  on_ = false;
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::optional<nlohmann::ordered_json> SharePreviews::Current() {
  std::lock_guard lock(mu_);
  if (!on_) return std::nullopt;
  return nlohmann::ordered_json{{"share", Base64URLEncode(Chars(share_))}, {"key", Base64URLEncode(Chars(key_))}};
}

void PublishSharePreview(SharePreviews& previews, core::Core& core,
                         const std::optional<std::vector<uint8_t>>& picture) {
  if (!picture) {
    // The key goes first, so it is gone even when the DELETE fails.
    previews.End();
    if (auto r = core.REST("DELETE", kPreviewPath); !r.ok()) Logf("share: preview: %s", r.error().text().c_str());
    return;
  }
  Result<std::string> sealed = previews.Seal(*picture);
  if (!sealed.ok()) {
    Logf("share: preview: %s", sealed.error().text().c_str());
    return;
  }
  if (auto r = core.UploadBody(kPreviewPath, std::move(*sealed)); !r.ok()) {
    Logf("share: preview: %s", r.error().text().c_str());
  }
}

}  // namespace orvy::shell
