/*
 * Builds a throwaway self-signed certificate and its private key in memory and returns both as PEM
 * text. The key is made first, then the certificate's fields and extensions are filled in, and
 * signing comes last because the signature covers everything set before it.
 */
#include "fake_service/test_cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstdio>
#include <memory>

namespace orvy::fake {

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fake service: cannot make the test certificate: %s\n", what);
  std::abort();
}

// Copies the bytes out by length, since the buffer still belongs to the BIO and goes when it is
// freed.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is its own issuer in the context. The public key must already be set, because
// "hash" is computed from it. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool IsAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TestCertificate MakeTestCertificate(const std::string& host) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) Fail("key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Version numbers count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial needs no leading zero byte in DER and fits in 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                             -1, 0);
  // The name is copied, so the CN must be in it by now.
  X509_set_issuer_name(cert.get(), name);
  AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), NID_subject_key_identifier, "hash");
  AddExt(cert.get(), NID_subject_alt_name, (IsAddress(host) ? "IP:" : "DNS:") + host);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("signing");

  TestCertificate out;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cb.get(), cert.get());
  out.cert_pem = Drain(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is passed, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = Drain(kb.get());
  return out;
}

}  // namespace orvy::fake
