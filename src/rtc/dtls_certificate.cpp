/*
 * Makes the self-signed certificate a connection presents in DTLS and checks the one its peer
 * presents. Generate builds key, certificate and signature in that order, then formats the digest
 * for signalling. CertificateDigest serves both sides: Generate uses it for our own fingerprint,
 * MatchFingerprint for the peer's. DigestNamed decides which hash functions are accepted
 * everywhere.
 */
#include "rtc/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace orvy::rtc {

void X509Free::operator()(X509* x) const { X509_free(x); }
void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

// Key and certificate go into the owning pointers of `out` as soon as they exist, so every early
// error return frees them.
Result<DtlsCertificate> DtlsCertificate::Generate() {
  DtlsCertificate out;
  out.key_.reset(EVP_EC_gen("P-256"));
  if (!out.key_) return Error("DTLS certificate: cannot make a key");
  out.cert_.reset(X509_new());
  X509* cert = out.cert_.get();
  uint8_t serial[8];
  if (cert == nullptr || RAND_bytes(serial, sizeof serial) != 1) {
    return Error("DTLS certificate: cannot make a certificate");
  }
  // With the top bit clear, the number fits eight DER bytes without a leading zero byte: FF
  // becomes 7F.
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The conversion writes into the certificate's own serial field, so the BIGNUM is temporary and
  // is freed on success and failure alike; BN_free accepts null.
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  // Peers check the fingerprint, not the dates; a day back covers clock skew.
  ok = ok && X509_set_version(cert, X509_VERSION_3) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert, out.key_.get()) == 1;
  // This pointer belongs to the certificate and must not be freed. The same name is set as issuer,
  // which makes the certificate self-issued, and signing comes last because the signature covers
  // all the fields. X509_sign returns the signature's length, hence the test for more than 0.
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("orvy"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, out.key_.get(), EVP_sha256()) > 0;
  if (!ok) return Error("DTLS certificate: cannot sign the certificate");
  // The digest covers the signature too, so it can be taken only after signing.
  auto digest = CertificateDigest(cert, "sha-256");
  if (!digest.ok()) return digest.error();
  out.sha256_ = FormatFingerprint(*digest);
  return out;
}

namespace {

// The name is matched without regard to case, so "SHA-256" works as well; null means the function
// is not accepted.
const EVP_MD* DigestNamed(std::string_view algorithm) {
  std::string name(algorithm);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

Status CheckFingerprint(const Fingerprint& fingerprint) {
  const EVP_MD* md = DigestNamed(fingerprint.algorithm);
  if (md == nullptr) return Error("unsupported fingerprint algorithm " + Quote(fingerprint.algorithm));
  // For sha-256 the value must be 32 bytes, for sha-1 it must be 20.
  if (fingerprint.value.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
    return Error(Sprintf("a %s fingerprint of %zu bytes", fingerprint.algorithm.c_str(), fingerprint.value.size()));
  }
  return Ok();
}

Result<std::vector<uint8_t>> CertificateDigest(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = DigestNamed(algorithm);
  if (md == nullptr) return Error("unsupported fingerprint algorithm " + Quote(algorithm));
  // The buffer starts at the largest digest size OpenSSL has and is then cut to the length
  // written, 32 bytes for sha-256.
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (X509_digest(cert, md, digest.data(), &len) != 1) return Error("cannot digest the certificate");
  digest.resize(len);
  return digest;
}

Status MatchFingerprint(X509* cert, const Fingerprint& expected) {
  auto digest = CertificateDigest(cert, expected.algorithm);
  if (!digest.ok()) return digest.error();
  // Sizes are compared first because CRYPTO_memcmp reads digest->size() bytes from both sides and
  // would run past a shorter expected value.
  if (digest->size() != expected.value.size() ||
      CRYPTO_memcmp(digest->data(), expected.value.data(), digest->size()) != 0) {
    return Error("the peer's certificate does not match the offered fingerprint");
  }
  return Ok();
}

}  // namespace orvy::rtc
