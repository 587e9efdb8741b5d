// The one sum both sides of the code compute: parity data += coefficient × block of a
// packet, over whole groups at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/fec/packet.h"

namespace orvy::fec {

// dst[j][0, size) ^= Σ_r coefs[j × packets.size() + r] × (block of packets[r], padded with
// zeros to size bytes), for j < rows. Every block must fit: BlockSize() ≤ size, size ≥ 7.
void AddBlocks(const uint8_t* coefs, int rows, std::span<const Packet* const> packets,
               uint8_t* const* dst, size_t size);

}  // namespace orvy::fec
