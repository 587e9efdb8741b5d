/*
 * Counts up from 0 and returns the first number whose digest has enough leading zero bits.
 * SolveProof copies the prepared hash state for each candidate, adds the number's decimal digits
 * and lets LeadingZeroBits judge the result. A cancel, a failed OpenSSL call or reaching the limit
 * ends the search with an error.
 */
#include "core/proof_of_work.h"

#include <openssl/evp.h>

#include <bit>
#include <charconv>
#include <memory>

namespace orvy::core {

int LeadingZeroBits(const unsigned char* digest, size_t size) {
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    // The first nonzero byte settles the count: a digest starting 00 1F gives 8 + 3 = 11.
    if (digest[i] != 0) return count + std::countl_zero(digest[i]);
    count += 8;
  }
  return count;
}

Result<std::string> SolveProof(std::string_view challenge, int bits, const CancelPtr& cancel, uint64_t limit) {
  if (bits > kProofMaxBits) return Error("the sign-up check asks for more than the app can do");

  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Ctx prefix(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Every candidate shares challenge "." as its first bytes: hash them once and start each
  // candidate from a copy of that state.
  if (!prefix || !ctx || EVP_DigestInit_ex(prefix.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(prefix.get(), challenge.data(), challenge.size()) != 1 ||
      EVP_DigestUpdate(prefix.get(), ".", 1) != 1) {
    return Error("the sign-up check couldn't be solved");
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  // The largest uint64_t has 20 decimal digits, so to_chars always has room.
  char number[24];
  for (uint64_t n = 0; n < limit; ++n) {
    // This also holds for n = 0, so a signal canceled beforehand stops the search before the first
    // candidate is hashed.
    if (n % kProofCancelEvery == 0 && cancel && cancel->canceled()) {
      return cancel->cause().value_or(CancelSignal::Canceled()).wrap("the sign-up check was stopped");
    }
    auto [end, ec] = std::to_chars(number, number + sizeof number, n);
    unsigned int size = 0;
    if (EVP_MD_CTX_copy_ex(ctx.get(), prefix.get()) != 1 ||
        EVP_DigestUpdate(ctx.get(), number, static_cast<size_t>(end - number)) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
      break;
    }
    if (LeadingZeroBits(digest, size) >= bits) return std::string(number, end);
  }
  return Error("the sign-up check couldn't be solved");
}

}  // namespace orvy::core
