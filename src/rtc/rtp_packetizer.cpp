/*
 * Numbers and stamps the payloads cut from each frame, keeping the next sequence number and
 * timestamp in header_ between calls; the second overload collects the emitted packets into a
 * vector.
 */
#include "rtc/rtp_packetizer.h"

namespace orvy::rtc {

RtpPacketizer::RtpPacketizer(std::unique_ptr<Payloader> payloader, uint32_t ssrc, uint8_t payload_type,
                             uint16_t first_sequence, uint32_t first_timestamp)
    : payloader_(std::move(payloader)) {
  header_.ssrc = ssrc;
  header_.payload_type = payload_type;
  header_.sequence_number = first_sequence;
  header_.timestamp = first_timestamp;
}

void RtpPacketizer::Packetize(std::span<const uint8_t> frame, uint32_t duration_ticks,
                              const PacketEmit& emit) {
  payloader_->Payload(frame, [&](std::span<const uint8_t> payload, bool marker) {
    // Each packet gets a fresh copy: a writer below may have added extensions to the last.
    RtpHeader h;
    h.ssrc = header_.ssrc;
    h.payload_type = header_.payload_type;
    // Post-increment gives this packet the current number and wraps from 65535 to 0.
    h.sequence_number = header_.sequence_number++;
    h.timestamp = header_.timestamp;
    h.marker = marker;
    emit(h, payload);
  });
  // Advanced after the payloader returns, so the frame's packets share one timestamp. It moves on
  // even when the frame yielded no packet, and wraps at 32 bits.
  header_.timestamp += duration_ticks;
}

std::vector<RtpPacket> RtpPacketizer::Packetize(std::span<const uint8_t> frame, uint32_t duration_ticks) {
  std::vector<RtpPacket> out;
  Packetize(frame, duration_ticks, [&](RtpHeader& h, std::span<const uint8_t> payload) {
    out.push_back({h, {payload.begin(), payload.end()}});
  });
  return out;
}

}  // namespace orvy::rtc
