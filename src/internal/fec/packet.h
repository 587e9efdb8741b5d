// A media packet as the parity code sees it, and the shared byte buffers that let the
// encoder and decoder hold payloads without copying them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvy::fec {

// A read-only view into bytes kept alive by shared ownership, so that a held packet stays
// valid however long the caller's own buffer lives. Copies share the bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes);
  // A view into a buffer that `owner` keeps alive (e.g. the whole received datagram).
  SharedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  std::span<const uint8_t> span() const { return view_; }
  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  uint8_t operator[](size_t i) const { return view_[i]; }
  // Bytes [offset, offset + n) sharing the same owner; the caller checks the bounds.
  SharedBytes Sub(size_t offset, size_t n) const { return {owner_, view_.subspan(offset, n)}; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> view_;
};

struct Packet {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  uint8_t payload_type = 0;  // 7 bits
  SharedBytes payload;

  // The field block that parity covers ahead of the payload: payload type with 0x80 for
  // the marker, timestamp, and the low 16 bits of the payload length, big-endian.
  static constexpr size_t kFieldsSize = 7;
  std::array<uint8_t, kFieldsSize> fields() const;
  void WriteFields(uint8_t* out) const;
  // Field block plus payload.
  size_t BlockSize() const { return kFieldsSize + payload.size(); }
};

}  // namespace orvy::fec
