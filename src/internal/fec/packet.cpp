/*
 * Takes shared ownership of payload bytes and serialises a packet's header fields, in network byte
 * order, for the parity code.
 */
#include "internal/fec/packet.h"

namespace orvy::fec {

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  // The vector moves to the heap before the view is taken, so the view stays valid for as long as
  // owner_ does.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  view_ = {owned->data(), owned->size()};
  owner_ = std::move(owned);
}

void Packet::WriteFields(uint8_t* out) const {
  const size_t n = payload.size();
  out[0] = uint8_t((payload_type & 0x7F) | (marker ? 0x80 : 0));
  out[1] = uint8_t(timestamp >> 24);
  out[2] = uint8_t(timestamp >> 16);
  out[3] = uint8_t(timestamp >> 8);
  out[4] = uint8_t(timestamp);
  out[5] = uint8_t(n >> 8);
  out[6] = uint8_t(n);
}

std::array<uint8_t, Packet::kFieldsSize> Packet::fields() const {
  std::array<uint8_t, kFieldsSize> f;
  WriteFields(f.data());
  return f;
}

}  // namespace orvy::fec
