// A certificate fingerprint as SDP carries it ("a=fingerprint:sha-256 AB:CD:…", RFC
// 8122): the hash function's name and the digest. The offer's fingerprint is what the
// peer's DTLS certificate must match; ours goes into the answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvy::rtc {

struct Fingerprint {
  std::string algorithm;       // lower case: "sha-256"
  std::vector<uint8_t> value;  // the digest

  // "sha-256 AB:CD:…"; the algorithm is lower-cased.
  static Result<Fingerprint> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const Fingerprint&) const = default;
};

// "AB:CD:…" <-> bytes; upper-case hex pairs out, either case in.
std::string FormatFingerprint(std::span<const uint8_t> digest);
Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text);

}  // namespace orvy::rtc
