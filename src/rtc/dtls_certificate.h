// The DTLS identity of one connection: a fresh self-signed ECDSA P-256 certificate,
// whose SHA-256 fingerprint goes into the answer, and the fingerprint arithmetic that
// checks the peer's certificate against the offer.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/fingerprint.h"

namespace orvy::rtc {

struct X509Free {
  void operator()(X509* x) const;
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};

class DtlsCertificate {
 public:
  static Result<DtlsCertificate> Generate();

  X509* certificate() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  // "AB:CD:…", upper-case hex pairs, for "a=fingerprint:sha-256 …".
  const std::string& sha256_fingerprint() const { return sha256_; }

 private:
  std::unique_ptr<X509, X509Free> cert_;
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::string sha256_;
};

// The digest of a certificate with the hash function SDP names; md5 and md2, which
// SDP also allows, are refused as broken.
Result<std::vector<uint8_t>> CertificateDigest(X509* cert, std::string_view algorithm);

// Whether a fingerprint can be checked: a hash function we take, a digest of its size.
Status CheckFingerprint(const Fingerprint& fingerprint);

// Whether the certificate's digest equals the expected one (constant time).
Status MatchFingerprint(X509* cert, const Fingerprint& expected);

}  // namespace orvy::rtc
