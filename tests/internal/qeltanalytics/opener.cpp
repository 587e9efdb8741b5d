/*
 * Opens sealed text as the receiving service would, so that the tests can compare what the client
 * sealed with plain values. A recipient makes a fresh P-256 pair, and the client seals to its
 * public half. Open takes the blob apart, derives the key from the sender's point and the private
 * half, and checks and decrypts the AES-GCM text. OpenValue builds the bound data from the field's
 * place, calls Open, inflates if needed and parses the JSON. Text that fails on the way gives no
 * value rather than an exception.
 */
#include "internal/qeltanalytics/opener.h"

#include <openssl/evp.h>
#include <zlib.h>

#include "common/base64.h"
#include "internal/qeltanalytics/seal.h"

namespace orvy::qeltanalytics::testing {

Recipient::Recipient() {
  key = std::move(*P256Generate());
  app.pub = *P256Point(key.get());
  app.skid = KeyId(app.pub);
}

std::optional<Recipient::Opened> Recipient::Open(const std::string& text, const std::string& aad) const {
  Result<std::string> blob = Base64URLDecode(text);
  // Byte 0 is the encoding, 1 to 8 the key id, 9 to 73 the sender's point and the last 16 the tag.
  // That makes 9 + 65 + 16 = 90 bytes around the ciphertext, so a blob of 100 holds 10 bytes of
  // it.
  if (!blob || blob->size() < 90 || blob->substr(1, 8) != app.skid) return std::nullopt;
  std::string enc = blob->substr(9, 65);
  Result<Pkey> sender = P256Public(enc);
  if (!sender) return std::nullopt;
  Result<Secret> dh = P256Shared(key.get(), sender->get());
  Result<Secret> prk = Labeled(kKemSuite, "", "eae_prk", dh->view(), 0);
  Result<Secret> shared = Labeled(kKemSuite, prk->view(), "shared_secret", enc + app.pub, 32);
  Result<KeyNonce> kn = Schedule(*shared, kSealInfo);
  std::string ct = blob->substr(74, blob->size() - 90);
  std::string tag = blob->substr(blob->size() - 16);
  std::string out(ct.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The order is fixed: key and nonce, then the bound data with a null output, then the
  // ciphertext, and the tag before the final call, which compares it. The base nonce serves
  // unchanged because a seal holds a single message, number 0.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kn->key.data(), kn->base_nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n,
                              reinterpret_cast<const uint8_t*>(ct.data()), int(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return Opened{uint8_t((*blob)[0]), out};
}

std::optional<Json> Recipient::OpenValue(const std::string& text, const std::string& field, const std::string& kind,
                                         const std::string& identity) const {
  std::optional<Opened> opened = Open(text, SealAad(field, kind, identity, app.skid));
  if (!opened) return std::nullopt;
  std::string payload = opened->encoding == kDeflatedJson ? Inflate(opened->payload) : opened->payload;
  // Parsing without exceptions: bad text comes back discarded. A failed Inflate gives empty text
  // and ends here too.
  Json value = Json::parse(payload, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string Inflate(const std::string& raw) {
  z_stream z{};
  // Negative window bits mean raw DEFLATE, with no zlib header or checksum.
  if (inflateInit2(&z, -15) != Z_OK) return {};
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = uInt(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(static_cast<size_t>(z.total_out));
  inflateEnd(&z);
  // Output is limited to 1 MiB. A longer or cut off stream does not reach its end and gives an
  // empty string.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace orvy::qeltanalytics::testing
