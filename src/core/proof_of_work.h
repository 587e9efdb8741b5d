// The sign-up check some servers ask for: find the first n for which SHA-256 of
// challenge "." n (decimal) begins with at least `bits` zero bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/result.h"

namespace orvy::core {

// The most bits the app takes on, and the end of the search.
inline constexpr int kProofMaxBits = 40;
inline constexpr uint64_t kProofLimit = uint64_t{1} << 41;

// Leading zero bits of a digest, from the most significant bit of the first byte.
int LeadingZeroBits(const unsigned char* digest, size_t size);

// How many candidates are tried between two looks at the cancel signal: well under a
// millisecond of hashing.
inline constexpr uint64_t kProofCancelEvery = 4096;

// The nonce as decimal text. Runs on the calling thread until it finds one or `cancel` (when
// given) is canceled; 40 bits take a day, so the caller must be able to give up. `limit` is
// the first n not tried (tests shorten it).
Result<std::string> SolveProof(std::string_view challenge, int bits, const CancelPtr& cancel = nullptr,
                               uint64_t limit = kProofLimit);

}  // namespace orvy::core
