/*
 * Encrypts analytics payloads to a recipient's P-256 public key with HPKE and returns Base64url
 * text. SealText takes the JSON, may deflate it, makes a fresh key pair and hands both to
 * SealBlob. There Encap derives a shared secret from the two keys, Schedule turns it into an AES
 * key and nonce, and AeadSeal encrypts. Labeled does the hashing in both derivations. The parsed
 * recipient and the schedule's context are cached per thread. Inner steps return a Result with an
 * error, while the two outermost functions give an empty string on failure.
 */
#include "internal/qeltanalytics/seal.h"

#include <openssl/hmac.h>
#include <zlib.h>

#include <memory>

#include "common/base64.h"
#include "common/text.h"
#include "internal/qeltanalytics/key.h"

namespace orvy::qeltanalytics {

using namespace std::string_view_literals;

// The sv suffix keeps the bytes after the NUL; built from a plain C string the view would end at
// "KEM".
const std::string_view kKemSuite = "KEM\x00\x10"sv;
const std::string_view kHpkeSuite = "HPKE\x00\x10\x00\x01\x00\x01"sv;

namespace {

Error SealFailed(const char* what) { return Error(std::string("seal: ") + what); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<Secret> Labeled(std::string_view suite, std::string_view key, std::string_view label, std::string_view data,
                       size_t length) {
  // length selects the HKDF step: 0 means extract, with key as the salt and all 32 bytes returned,
  // and 1 to 32 means expand, with key as the pseudorandom key and the result cut to length.
  if (length > 32) return SealFailed("a labelled expand gives at most one block");
  std::string input;
  if (length > 0) {
    // Expand puts the length in front as two big-endian bytes, 00 10 for 16, and ends with the
    // block counter 1. As only one block is ever made, no loop over blocks is needed.
    input.push_back(char(length >> 8));
    input.push_back(char(length));
  }
  input += "HPKE-v1";
  input += suite;
  input += label;
  input += data;
  if (length > 0) input.push_back('\x01');
  Secret out(32);
  unsigned int n = 0;
  // An empty salt is an empty key; HMAC wants a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  uint8_t* done = HMAC(EVP_sha256(), k, int(key.size()), reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                       out.data(), &n);
  // The joined input can hold the raw Diffie-Hellman secret, so it is wiped before the result is
  // looked at, on failure too.
  OPENSSL_cleanse(input.data(), input.size());
  if (!done || n != 32) return SealFailed("HMAC-SHA256 failed");
  if (length > 0) out.resize(length);
  return out;
}

// The recipient's point parsed and checked once per thread and kept: parsing it and checking
// it again at every seal cost more than the derive itself.
Result<EVP_PKEY*> CheckedRecipient(std::string_view point) {
  thread_local std::string kept_point;
  thread_local Pkey kept;
  // A point that fails to parse leaves the earlier pair in place. The returned pointer is borrowed
  // from this thread's cache and is valid until a call with another point replaces it.
  if (!kept || kept_point != point) {
    Result<Pkey> parsed = P256Public(point);
    if (!parsed) return std::move(parsed).error();
    kept = std::move(*parsed);
    kept_point = std::string(point);
  }
  return kept.get();
}

// ephemeral must hold the private half, since the shared secret is computed from it. Its public
// point is returned as enc, which the recipient needs to derive the same secret.
Result<Encapsulated> Encap(EVP_PKEY* ephemeral, std::string_view recipient) {
  Result<EVP_PKEY*> peer = CheckedRecipient(recipient);
  if (!peer) return std::move(peer).error();
  Result<std::string> enc = P256Point(ephemeral);
  if (!enc) return std::move(enc).error();
  Result<Secret> dh = P256Shared(ephemeral, *peer, true);
  if (!dh) return std::move(dh).error();
  Result<Secret> prk = Labeled(kKemSuite, "", "eae_prk", dh->view(), 0);
  if (!prk) return std::move(prk).error();
  // Both public points go into the derivation, so the secret is tied to this exact pair of keys.
  std::string context = *enc + std::string(recipient);
  Result<Secret> shared = Labeled(kKemSuite, prk->view(), "shared_secret", context, 32);
  if (!shared) return std::move(shared).error();
  return Encapsulated{std::move(*enc), std::move(*shared)};
}

Result<KeyNonce> Schedule(const Secret& shared, std::string_view info) {
  // The context depends on the info alone (base mode, no PSK): made once per thread and info.
  thread_local std::string context_info;
  thread_local std::string context;
  // A finished context is never empty (one zero byte and two 32-byte hashes, 65 in all), so an
  // empty one means that this thread has not built it yet.
  if (context.empty() || context_info != info) {
    Result<Secret> psk_id_hash = Labeled(kHpkeSuite, "", "psk_id_hash", "", 0);
    Result<Secret> info_hash = Labeled(kHpkeSuite, "", "info_hash", info, 0);
    if (!psk_id_hash || !info_hash) return SealFailed("key schedule failed");
    context = std::string(1, '\0') + std::string(psk_id_hash->view()) + std::string(info_hash->view());
    context_info = std::string(info);
  }
  Result<Secret> secret = Labeled(kHpkeSuite, shared.view(), "secret", "", 0);
  if (!secret) return SealFailed("key schedule failed");
  // The lengths 16 and 12 are the ones AeadSeal insists on for its key and nonce.
  Result<Secret> key = Labeled(kHpkeSuite, secret->view(), "key", context, 16);
  Result<Secret> nonce = Labeled(kHpkeSuite, secret->view(), "base_nonce", context, 12);
  if (!key || !nonce) return SealFailed("key schedule failed");
  return KeyNonce{std::move(*key), std::move(*nonce)};
}

// The text is authenticated but not stored in the blob, so whoever opens it must rebuild the same
// bytes: five parts separated by newlines, with none after the last.
std::string SealAad(std::string_view field, std::string_view kind, std::string_view identity, std::string_view skid) {
  std::string aad = "qelt-analytics-aad-1\n";
  aad += field;
  aad += '\n';
  aad += kind;
  aad += '\n';
  aad += identity;
  aad += '\n';
  aad += HexLower(skid);
  return aad;
}

// The base nonce is used directly, without a message counter, so ephemeral must be new for every
// call. The same pair and recipient would give the same key and nonce again, which AES-GCM does
// not tolerate.
Result<std::string> SealBlob(std::string_view pub, std::string_view skid, std::string_view aad,
                             std::string_view payload, uint8_t encoding, EVP_PKEY* ephemeral) {
  if (payload.size() > size_t(INT32_MAX) - kSealOverhead) return SealFailed("the payload is too large");
  Result<Encapsulated> encap = Encap(ephemeral, pub);
  if (!encap) return std::move(encap).error();
  Result<KeyNonce> kn = Schedule(encap->shared, kSealInfo);
  if (!kn) return std::move(kn).error();

  Result<std::string> sealed = AeadSeal(kn->key, kn->base_nonce, aad, payload);
  if (!sealed) return std::move(sealed).error();
  std::string blob;
  blob.reserve(payload.size() + kSealOverhead);
  // The encoding byte, skid and the ephemeral point stay outside the ciphertext, because the
  // recipient needs them before or right after decrypting. The ciphertext with its tag comes last.
  blob.push_back(char(encoding));
  blob += skid;
  blob += encap->enc;
  blob += *sealed;
  return blob;
}

Result<std::string> AeadSeal(const Secret& key, const Secret& nonce, std::string_view aad, std::string_view plain) {
  // EVP takes lengths as int, hence the upper bound, which also leaves room for the 16-byte tag.
  if (key.size() != 16 || nonce.size() != 12 || plain.size() > size_t(INT32_MAX) - 16) return SealFailed("bad AEAD input");
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is fixed: the additional data goes in first, through a call without an output
  // buffer, then the text, then the final step, and only after that can the tag be read. It is
  // written right behind the ciphertext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()), int(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size())) == 1 &&
            size_t(n) == plain.size() && EVP_EncryptFinal_ex(ctx.get(), o + n, &n) == 1 && n == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1;
  if (!ok) return SealFailed("AES-128-GCM failed");
  return out;
}

Result<std::string> Deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits select raw deflate with a 32 KiB window and no zlib header or checksum,
  // so the reader must inflate it in raw mode.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return SealFailed("deflate failed");
  }
  // deflateBound gives room for the worst case, so a single Z_FINISH call can complete, and any
  // result but Z_STREAM_END is a failure.
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  // Runs before rc is tested, so zlib's state is freed on both paths.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return SealFailed("deflate failed");
  out.resize(written);
  return out;
}

// An empty result means that nothing was sealed; it does not tell an encoding error from a payload
// over the limit.
std::string Seal(const AppKey& key, std::string_view field, std::string_view kind, std::string_view identity,
                 const Json& value, size_t limit) {
  Result<std::string> payload = Encode(value);
  if (!payload) return {};
  return SealText(key, field, kind, identity, std::move(*payload), limit);
}

std::string SealText(const AppKey& key, std::string_view field, std::string_view kind, std::string_view identity,
                     std::string json, size_t limit) {
  Result<std::string> payload = std::move(json);
  uint8_t encoding = kPlainJson;
  if (field == "detail" && payload->size() > kCompressAbove) {
    Result<std::string> packed = Deflate(*payload);
    if (!packed) return {};
    *payload = std::move(*packed);
    encoding = kDeflatedJson;
  }
  // limit counts the bytes of the binary blob after any compression; the Base64 text returned is
  // about a third longer. Testing here avoids making keys for a payload that will not fit.
  if (limit < payload->size() + kSealOverhead) return {};
  Result<Pkey> ephemeral = P256Generate();
  if (!ephemeral) return {};
  Result<std::string> blob = SealBlob(key.pub, key.skid, SealAad(field, kind, identity, key.skid), *payload, encoding,
                                      ephemeral->get());
  if (!blob) return {};
  return Base64URLEncode(*blob);
}

}  // namespace orvy::qeltanalytics
