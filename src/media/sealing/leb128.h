// Unsigned LEB128 numbers of the sealed-frame header: 7 bits a byte, lowest group first,
// the high bit set on every byte but the last. Reading is hostile-input safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvy::media {

// The longest encoding of a 64-bit number.
inline constexpr size_t kMaxLeb128Bytes = 10;

void PutUleb(std::vector<uint8_t>& out, uint64_t value);

// The number of bytes PutUleb writes for the value.
size_t UlebSize(uint64_t value);

// Reads one number at *pos within data and advances *pos past it. Fails (nullopt, *pos
// unchanged) when the number runs past the end, takes more than 10 bytes or does not fit
// in 64 bits.
std::optional<uint64_t> ReadUleb(std::span<const uint8_t> data, size_t* pos);

}  // namespace orvy::media
