// The keyed string hash: SipHash-2-4 as OpenSSL computes it, under a key of the process's own.
#include "common/keyed_hash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <random>
#include <string>

namespace orvy {
namespace {

// OpenSSL's SipHash-2-4 with an 8-byte result, read as the little-endian number it is.
uint64_t OpenSslSipHash(const std::array<unsigned char, 16>& key, const std::string& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char out[8] = {};
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &len, sizeof out) == 1 && len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok) << "OpenSSL's SipHash";
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

SipKey KeyOf(const std::array<unsigned char, 16>& bytes) {
  SipKey k;
  for (int i = 7; i >= 0; --i) k.k0 = (k.k0 << 8) | bytes[i];
  for (int i = 15; i >= 8; --i) k.k1 = (k.k1 << 8) | bytes[i];
  return k;
}

// Every length up to a few blocks, each tail length, under the authors' test key (bytes 0 to
// 15, messages 0, 1, 2, ...) and a random one.
TEST(KeyedHash, IsSipHash24) {
  std::array<unsigned char, 16> counted{}, drawn{};
  for (int i = 0; i < 16; ++i) counted[i] = static_cast<unsigned char>(i);
  std::mt19937 rng(76);
  for (auto& b : drawn) b = static_cast<unsigned char>(rng());
  for (const auto& key : {counted, drawn}) {
    std::string data;
    for (int n = 0; n <= 40; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(SipHash24(KeyOf(key), data), OpenSslSipHash(key, data));
      data.push_back(static_cast<char>(key == counted ? n : rng()));
    }
  }
  EXPECT_EQ(SipHash24(KeyOf(counted), ""), 0x726fdb47dd0e0e31ULL) << "the first of the authors' vectors";
}

TEST(KeyedHash, TheProcessKeyIsDrawnOnceAndUsed) {
  const SipKey& key = ProcessSipKey();
  EXPECT_EQ(&key, &ProcessSipKey());
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  EXPECT_EQ(KeyedStringHash{}("orvy"), static_cast<size_t>(SipHash24(key, "orvy")));
}

}  // namespace
}  // namespace orvy
