// The element encoding the writer uses for every element: the ID's own bytes, the size as
// the shortest variable-length integer that is never the all-ones "unknown size", then the
// data. Master elements are built by encoding their children first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvy::webm::ebml {

using Bytes = std::vector<uint8_t>;

void PutId(Bytes& out, uint32_t id);
void PutSize(Bytes& out, uint64_t size);

// One whole element around data that is already encoded (children, a block, a string).
void PutElement(Bytes& out, uint32_t id, std::span<const uint8_t> data);
void PutString(Bytes& out, uint32_t id, std::string_view text);
// Big-endian in the fewest bytes, at least one.
void PutUint(Bytes& out, uint32_t id, uint64_t value);
// Always eight bytes, so that a list of positions keeps its length whatever they hold.
void PutPosition(Bytes& out, uint32_t id, uint64_t value);
void PutFloat(Bytes& out, uint32_t id, double value);

// The encoded length of an element whose data has `size` bytes.
uint64_t ElementLength(uint32_t id, uint64_t size);

}  // namespace orvy::webm::ebml
