// P-256 keys for sealing, on OpenSSL 3's EVP interface, and bytes that are wiped when they
// go.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvy::qeltanalytics {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Secret bytes (shared secrets, keys, nonces): wiped on destruction and when moved from.
class Secret {
 public:
  Secret() = default;
  explicit Secret(size_t n) : bytes_(n, 0) {}
  explicit Secret(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  void resize(size_t n);  // shrinking wipes the cut tail

 private:
  void Wipe();
  std::vector<uint8_t> bytes_;  // a vector moves its buffer: no copy is left behind
};

inline constexpr size_t kP256PointSize = 65;  // 0x04, X, Y

// A public key from its uncompressed point; fails unless the point is on the curve.
Result<Pkey> P256Public(std::string_view point);
// A key pair from a 32-byte private scalar (the public point is computed from it).
Result<Pkey> P256FromPrivate(std::string_view scalar);
// A fresh key pair from the secure random source.
Result<Pkey> P256Generate();
// The uncompressed public point of a key.
Result<std::string> P256Point(const EVP_PKEY* key);
// The 32-byte ECDH value of a private key and a peer's public key; `peer_checked` skips the
// peer's point check when P256Public made it already.
Result<Secret> P256Shared(EVP_PKEY* own, EVP_PKEY* peer, bool peer_checked = false);

}  // namespace orvy::qeltanalytics
