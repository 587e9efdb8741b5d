/*
 * Appends EBML elements to the end of a caller's byte vector, so calls must come in file order.
 * Numbers get their byte count first, then PutBigEndian emits them; ElementLength uses the same
 * length helpers, so a length computed ahead matches what PutElement appends.
 */
#include "internal/webm/ebml.h"

#include <bit>
#include <cstring>

namespace orvy::webm::ebml {
namespace {

int IdLength(uint32_t id) {
  if (id < 0x100) return 1;
  if (id <= 0xFFFF) return 2;
  if (id <= 0xFFFFFF) return 3;
  return 4;
}

// The all-ones value of each length means "unknown size", so a size must stay below it.
int SizeLength(uint64_t size) {
  int n = 1;
  while (n < 8 && size >= (uint64_t{1} << (7 * n)) - 1) ++n;
  return n;
}

void PutBigEndian(Bytes& out, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

void PutId(Bytes& out, uint32_t id) { PutBigEndian(out, id, IdLength(id)); }

void PutSize(Bytes& out, uint64_t size) {
  int n = SizeLength(size);
  // The marker bit sits just above the 7n value bits and tells a reader the length: 126 becomes
  // 0xFE, 127 becomes 0x40 0x7F.
  PutBigEndian(out, size | (uint64_t{1} << (7 * n)), n);
}

void PutElement(Bytes& out, uint32_t id, std::span<const uint8_t> data) {
  PutId(out, id);
  PutSize(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void PutString(Bytes& out, uint32_t id, std::string_view text) {
  PutElement(out, id, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void PutUint(Bytes& out, uint32_t id, uint64_t value) {
  // Testing n first keeps the shift below 64 bits; 0 takes one byte, 256 takes two.
  int n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  PutId(out, id);
  PutSize(out, n);
  PutBigEndian(out, value, n);
}

void PutPosition(Bytes& out, uint32_t id, uint64_t value) {
  PutId(out, id);
  PutSize(out, 8);
  PutBigEndian(out, value, 8);
}

void PutFloat(Bytes& out, uint32_t id, double value) {
  PutId(out, id);
  PutSize(out, 8);
  PutBigEndian(out, std::bit_cast<uint64_t>(value), 8);
}

uint64_t ElementLength(uint32_t id, uint64_t size) {
  return IdLength(id) + SizeLength(size) + size;
}

}  // namespace orvy::webm::ebml
