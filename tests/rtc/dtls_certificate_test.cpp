/*
 * Checks that generated DTLS certificates are self-signed and distinct, and that fingerprints are
 * computed, compared and written as text correctly. A digest is taken from a real certificate and
 * then fed back to the checking and matching functions, whole and damaged.
 */
#include "rtc/dtls_certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace orvy::rtc {
namespace {

TEST(DtlsCertificate, FreshSelfSignedP256WithItsFingerprint) {
  auto a = DtlsCertificate::Generate();
  auto b = DtlsCertificate::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->sha256_fingerprint(), b->sha256_fingerprint());
  // Two hex digits for each of 32 bytes and a colon between them: 64 + 31 = 95 characters.
  EXPECT_EQ(a->sha256_fingerprint().size(), 32u * 3 - 1);
  EXPECT_EQ(X509_verify(a->certificate(), a->key()), 1);  // self-signed
  EXPECT_EQ(EVP_PKEY_get_bits(a->key()), 256);
  auto digest = ParseFingerprint(a->sha256_fingerprint());
  ASSERT_TRUE(digest.ok());
  EXPECT_TRUE(MatchFingerprint(a->certificate(), {"sha-256", *digest}).ok());
  // The algorithm's name matches in either case.
  EXPECT_TRUE(MatchFingerprint(a->certificate(), {"SHA-256", *digest}).ok());
  EXPECT_FALSE(MatchFingerprint(b->certificate(), {"sha-256", *digest}).ok());
}

TEST(DtlsCertificate, FingerprintAlgorithms) {
  auto cert = DtlsCertificate::Generate();
  ASSERT_TRUE(cert.ok());
  struct Case {
    const char* algorithm;
    size_t size;  // 0: refused
  };
  const Case cases[] = {{"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48},
                        {"sha-512", 64}, {"md5", 0},     {"md2", 0},      {"sha256", 0}};
  for (const Case& c : cases) {
    auto digest = CertificateDigest(cert->certificate(), c.algorithm);
    ASSERT_EQ(digest.ok(), c.size != 0) << c.algorithm;
    if (!digest.ok()) {
      // 16 bytes is the length of an MD5 digest, so md5 is refused for its name and not for a
      // wrong size.
      EXPECT_FALSE(CheckFingerprint({c.algorithm, std::vector<uint8_t>(16)}).ok());
      continue;
    }
    EXPECT_EQ(digest->size(), c.size);
    EXPECT_TRUE(CheckFingerprint({c.algorithm, *digest}).ok()) << c.algorithm;
    EXPECT_TRUE(MatchFingerprint(cert->certificate(), {c.algorithm, *digest}).ok()) << c.algorithm;
    auto truncated = *digest;
    // One byte short, such as 19 for sha-1, must fail both functions: a matching prefix is not a
    // match.
    truncated.pop_back();
    EXPECT_FALSE(CheckFingerprint({c.algorithm, truncated}).ok());
    EXPECT_FALSE(MatchFingerprint(cert->certificate(), {c.algorithm, truncated}).ok());
  }
}

TEST(Fingerprint, TextRoundTripAndBadText) {
  std::vector<uint8_t> bytes = {0x00, 0xAB, 0x7f};
  EXPECT_EQ(FormatFingerprint(bytes), "00:AB:7F");
  EXPECT_EQ(*ParseFingerprint("00:ab:7F"), bytes);
  // Only whole pairs of hex digits with single colons between them count; nothing is skipped or
  // filled in.
  for (const char* bad : {"", "0", "00:", "00:A", "0G", "00-AB", "00:AB:", ":00"}) {
    EXPECT_FALSE(ParseFingerprint(bad).ok()) << bad;
  }
  EXPECT_FALSE(ParseFingerprint(std::string(65 * 3 - 1, 'A')).ok());
}

}  // namespace
}  // namespace orvy::rtc
