// Turns the frames of one outgoing stream into RTP packets: one payloader cuts each
// frame, every packet takes the next sequence number and the frame's timestamp, and the
// timestamp then advances by the frame's duration in clock ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "rtc/payloader.h"
#include "rtc/rtp_packet.h"

namespace orvy::rtc {

class RtpPacketizer {
 public:
  RtpPacketizer(std::unique_ptr<Payloader> payloader, uint32_t ssrc, uint8_t payload_type,
                uint16_t first_sequence, uint32_t first_timestamp);

  // Calls emit(header, payload) for each packet of the frame. The header is the one
  // object handed to the writer chain, which may add extensions to it.
  using PacketEmit = std::function<void(RtpHeader& header, std::span<const uint8_t> payload)>;
  void Packetize(std::span<const uint8_t> frame, uint32_t duration_ticks, const PacketEmit& emit);
  std::vector<RtpPacket> Packetize(std::span<const uint8_t> frame, uint32_t duration_ticks);

  uint16_t next_sequence() const { return header_.sequence_number; }
  uint32_t next_timestamp() const { return header_.timestamp; }

 private:
  std::unique_ptr<Payloader> payloader_;
  RtpHeader header_;
};

// Clock ticks of a duration in microseconds at a clock rate, rounded to the nearest.
inline uint32_t DurationTicks(int64_t micros, uint32_t clock_rate) {
  return uint32_t((micros * int64_t(clock_rate) + 500000) / 1000000);
}

}  // namespace orvy::rtc
