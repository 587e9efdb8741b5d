#include "releases/signature.h"

#include <openssl/evp.h>

#include <memory>

#include "common/base64.h"
#include "common/text.h"

namespace orvy::releases {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Pkey PrivatePkey(const PrivateKey& key) {
  return Pkey(key.seed.size() == 32
                  ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(key.seed), key.seed.size())
                  : nullptr,
              EVP_PKEY_free);
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view base64) {
  auto raw = Base64Decode(base64);
  if (!raw || raw->size() != 32 || Base64Encode(*raw) != base64) return Error("releases: the feed key isn't an Ed25519 public key");
  return PublicKey{std::move(*raw)};
}

Result<PrivateKey> GenerateKey() {
  EVP_PKEY* made = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    return Error("ed25519: cannot make a key");
  }
  Pkey pkey(made, EVP_PKEY_free);
  std::string seed(32, '\0');
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(seed.data()), &len) != 1 ||
      len != 32) {
    return Error("ed25519: cannot read the key");
  }
  return PrivateKey{std::move(seed)};
}

Result<PublicKey> PublicOf(const PrivateKey& key) {
  Pkey pkey = PrivatePkey(key);
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != 32) {
    return Error("ed25519: not a private key");
  }
  return PublicKey{std::move(raw)};
}

Result<std::string> SignBytes(const PrivateKey& key, std::string_view message) {
  Pkey pkey = PrivatePkey(key);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != 64) {
    return Error("ed25519: cannot sign");
  }
  return sig;
}

bool VerifyBytes(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (key.raw.size() != 32 || signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(key.raw), key.raw.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

std::string SignedMessage(const Asset& asset, std::string_view version) {
  std::string lower = asset.sha256;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string m = "orvy release\n";
  m += "version " + std::string(version) + "\n";
  m += "platform " + asset.platform + "\n";
  m += "kind " + asset.kind + "\n";
  m += "arch " + asset.arch + "\n";
  m += "size " + std::to_string(asset.size_bytes) + "\n";
  m += "sha256 " + lower + "\n";
  return m;
}

Result<std::string> Sign(const Asset& asset, std::string_view version, const PrivateKey& key) {
  auto sig = SignBytes(key, SignedMessage(asset, version));
  if (!sig) return sig.error();
  return Base64Encode(*sig);
}

Status VerifySignature(const Asset& asset, std::string_view version, const PublicKey& key) {
  if (asset.signature.empty()) return Error("the release feed gives this build no signature");
  // Strict: one text per signature, so no line breaks and no stray bits in the last digit.
  auto sig = Base64Decode(asset.signature);
  if (!sig || sig->size() != 64 || Base64Encode(*sig) != asset.signature) return Error("the release feed's signature for this build isn't valid");
  if (auto sum = Checksum(asset); !sum) return sum.error();
  if (!VerifyBytes(key, SignedMessage(asset, version), *sig)) {
    return Error("the build isn't signed by Orvy's release key");
  }
  return Ok();
}

}  // namespace orvy::releases
