/*
 * Makes, loads and combines P-256 keys through OpenSSL, and holds secret bytes in a buffer that is
 * wiped when it goes. Keys from outside enter as a public point or a private scalar and both go
 * through FromData, which checks the point; new key pairs come from P256Generate. P256Point gives
 * a key's public half as bytes, and P256Shared joins one side's private key with the other side's
 * public key. Failures come back as errors with a "p256: " prefix.
 */
#include "internal/qeltanalytics/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace orvy::qeltanalytics {

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Error Failed(const char* what) { return Error(std::string("p256: ") + what); }

// Builds a key from parameters: the public point alone, or with the private scalar.
Result<Pkey> FromData(std::string_view point, const BIGNUM* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) return Failed("out of memory");
  bool built = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) == 1 &&
               OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
               (!priv || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1);
  if (!built) return Failed("out of memory");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // With a scalar the result is a key pair, without one a public key that cannot be used to
  // derive.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Failed("not a P-256 key");
  }
  Pkey key(raw);
  // Runs for both kinds of key, so a point off the curve never leaves this function as a key.
  Ctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Failed("not a point on P-256");
  return key;
}

}  // namespace

Secret::~Secret() { Wipe(); }

// Moving may leave bytes behind in the source, so it is wiped as well.
Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this test, assigning an object to itself would wipe the secret it should keep.
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.Wipe();
  }
  return *this;
}

void Secret::resize(size_t n) {
  // Shrinking only changes the length and leaves the old bytes in memory, so the tail is cleared
  // while it still belongs to the buffer.
  if (n < bytes_.size()) OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

void Secret::Wipe() {
  // A plain memset on memory about to be given up may be optimized away; OPENSSL_cleanse is not.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Result<Pkey> P256Public(std::string_view point) {
  // Only the uncompressed form: 0x04 and both coordinates.
  if (point.size() != kP256PointSize || uint8_t(point[0]) != 0x04) return Failed("not an uncompressed point");
  return FromData(point, nullptr);
}

Result<Pkey> P256FromPrivate(std::string_view scalar) {
  if (scalar.size() != 32) return Failed("a private key has 32 bytes");
  // BN_clear_free zeroes this copy of the scalar on each way out of the function.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(
      BN_bin2bn(reinterpret_cast<const uint8_t*>(scalar.data()), int(scalar.size()), nullptr), BN_clear_free);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  if (!priv || !group) return Failed("out of memory");
  // A valid scalar lies between 1 and the group order minus 1; zero would give the point at
  // infinity, which has no 65-byte form.
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Failed("the private key is out of range");
  }
  // OpenSSL 3.0 does not derive the public point when a key is built from its scalar.
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(group.get()), EC_POINT_free);
  uint8_t point[kP256PointSize];
  // The scalar sits in the argument that multiplies the curve's generator; the null pair after it
  // means no second point is added.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) !=
          sizeof point) {
    return Failed("cannot compute the public point");
  }
  return FromData(std::string_view(reinterpret_cast<const char*>(point), sizeof point), priv.get());
}

Result<Pkey> P256Generate() {
  // One prepared context per thread: looking up the algorithm and setting the curve again
  // for every key costs about as much as making the key.
  thread_local Ctx prepared;
  if (!prepared) {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), SN_X9_62_prime256v1) != 1) {
      return Failed("key generation failed");
    }
    // Stored only after both setup calls succeed, so a failure leaves the thread's slot empty and
    // the next call tries again.
    prepared = std::move(ctx);
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(prepared.get(), &raw) != 1) return Failed("key generation failed");
  return Pkey(raw);
}

Result<std::string> P256Point(const EVP_PKEY* key) {
  std::string point(kP256PointSize, '\0');
  size_t n = 0;
  // A compressed point would have 33 bytes, so the length and first byte are both tested before
  // the buffer is returned.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<uint8_t*>(point.data()),
                                      point.size(), &n) != 1 ||
      n != kP256PointSize || uint8_t(point[0]) != 0x04) {
    return Failed("no uncompressed public point");
  }
  return point;
}

// Pass peer_checked as true only for a peer whose point was already validated, as P256Public does;
// otherwise OpenSSL checks it here at extra cost.
Result<Secret> P256Shared(EVP_PKEY* own, EVP_PKEY* peer, bool peer_checked) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  Secret dh(32);
  // Goes in as the room in the buffer and comes back as the bytes written, which must be the full
  // 32 of the shared x coordinate.
  size_t n = dh.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, peer_checked ? 0 : 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), dh.data(), &n) != 1 || n != 32) {
    return Failed("key agreement failed");
  }
  return dh;
}

}  // namespace orvy::qeltanalytics
