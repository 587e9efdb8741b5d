// Which of the last N sequence numbers of one incoming stream have arrived, and so which
// are missing. Pure: the NACK generator owns one per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvy::rtc {

class ReceiveLog {
 public:
  // `size` is a power of two: how far back a gap is remembered.
  explicit ReceiveLog(size_t size);

  void Add(uint16_t seq);
  // The numbers missing between the last one received in an unbroken run and the
  // newest, oldest first.
  std::vector<uint16_t> Missing() const;
  bool Received(uint16_t seq) const { return Get(seq); }
  // Whether a packet with this number would bring nothing new: it arrived already, or it
  // is older than the log reaches.
  bool Known(uint16_t seq) const;

 private:
  void Set(uint16_t seq) { bits_[seq & mask_] = true; }
  void Clear(uint16_t seq) { bits_[seq & mask_] = false; }
  bool Get(uint16_t seq) const { return bits_[seq & mask_]; }
  void FixLastConsecutive();

  size_t size_;
  uint16_t mask_;
  std::vector<bool> bits_;
  bool started_ = false;
  uint16_t end_ = 0;               // the newest number received
  uint16_t last_consecutive_ = 0;  // everything up to here has arrived (or is too old)
};

}  // namespace orvy::rtc
