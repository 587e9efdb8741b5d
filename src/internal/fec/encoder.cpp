/*
 * Gathers sent packets in group_ and, on Flush, writes one header plus one weighted sum of all
 * their blocks per parity packet. Add keeps the group ascending and within the limits that the
 * one-byte span and the coefficient table set. prev_ carries the flushed group's shape into the
 * next group's headers, unless Reset comes between.
 */
#include "internal/fec/encoder.h"

#include <algorithm>

#include "internal/fec/block.h"
#include "internal/fec/format.h"
#include "internal/fec/gf256.h"

namespace orvy::fec {

void Encoder::Add(const Packet& packet) {
  if (!group_.empty()) {
    if (int16_t(uint16_t(packet.seq - Last())) <= 0) return;
    // With base 100, sequence number 354 still fits as span 255, while 355 starts a new group.
    // Reset also clears prev_, so the new group's headers tell no previous shape.
    if (uint16_t(packet.seq - base_) > kMaxSpan - 1 || group_.size() >= size_t(kMaxMedia)) {
      Reset();
    }
  }
  if (group_.empty()) base_ = packet.seq;
  group_.push_back(packet);
  bytes_ += packet.payload.size();
}

bool Encoder::Full() const {
  if (group_.empty()) return false;
  return group_.size() >= size_t(kMaxMedia) || uint16_t(Last() - base_) > kMaxSpan - 2;
}

void Encoder::Reset() {
  group_.clear();
  bytes_ = 0;
  prev_ = {};
}

std::vector<std::vector<uint8_t>> Encoder::Flush(int count) {
  count = std::min(count, kMaxParity);
  if (group_.empty() || count <= 0) {
    Reset();
    return {};
  }
  const int span = uint16_t(Last() - base_) + 1;
  const size_t bitmap = BitmapBytes(span);
  size_t largest = 0;
  for (const Packet& p : group_) largest = std::max(largest, p.payload.size());
  const size_t data_size = Packet::kFieldsSize + largest;
  const size_t data_at = kParityFixedHeader + bitmap;

  std::vector<std::vector<uint8_t>> out(count);
  for (int j = 0; j < count; ++j) {
    std::vector<uint8_t>& b = out[j];
    b.assign(data_at + data_size, 0);
    b[0] = kParityVersion;
    b[1] = uint8_t(count);
    b[2] = uint8_t(j);
    b[3] = uint8_t(span);
    b[4] = uint8_t(base_ >> 8);
    b[5] = uint8_t(base_);
    if (prev_.told) {
      b[6] = prev_.n;
      b[7] = prev_.span;
      b[8] = uint8_t(prev_.base >> 8);
      b[9] = uint8_t(prev_.base);
    }
    for (const Packet& p : group_) {
      // Packets 100, 101 and 103 give span 4 and bitmap byte 0xD0.
      int k = uint16_t(p.seq - base_);
      b[kParityFixedHeader + k / 8] |= uint8_t(0x80 >> (k % 8));
    }
  }

  const int media = int(group_.size());
  std::vector<uint8_t> coefs(size_t(count) * media);
  const GfTables& gf = Gf();
  // Columns follow the rank in group_, not the sequence offset: after a gap, 103 in that example
  // uses column 2. The decoder counts the same way over the bitmap.
  for (int j = 0; j < count; ++j) std::copy_n(gf.coef[j], media, &coefs[size_t(j) * media]);
  std::vector<const Packet*> packets(media);
  for (int r = 0; r < media; ++r) packets[r] = &group_[r];
  std::vector<uint8_t*> dst(count);
  for (int j = 0; j < count; ++j) dst[j] = out[j].data() + data_at;
  AddBlocks(coefs.data(), count, packets, dst.data(), data_size);

  prev_ = {base_, uint8_t(span), uint8_t(count), true};
  group_.clear();
  bytes_ = 0;
  return out;
}

}  // namespace orvy::fec
