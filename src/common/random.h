// Identifiers drawn from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace orvy {

// `bytes` random bytes as lower-case hexadecimal digits (two per byte). The source's
// failure comes back as "random source: ...".
Result<std::string> RandomHex(size_t bytes);
// Fills `out` with random bytes; the same failure.
Status RandomFill(std::span<uint8_t> out);

}  // namespace orvy
