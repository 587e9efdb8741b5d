// The NACK responder: keeps the last 4096 packets of each outgoing stream that negotiated
// "nack" and resends those the far end asks for. A resend is the packet as first written,
// on the SAME SSRC and sequence number (we never send RTX), without the transport-wide
// number it had (the stamper below gives it a new one), through the writer below this
// step: the congestion-control writer, which tells it from new packets by its old
// sequence number and rations it.
//
// Lock: `mu_` guards the streams and their rings; a resend is copied out under it and
// written after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/interceptor.h"

namespace orvy::rtc {

class NackResponder final : public Interceptor {
 public:
  static constexpr size_t kHistory = 4096;
  static InterceptorFactory Factory();

  std::shared_ptr<RtcpReader> BindRtcpReader(std::shared_ptr<RtcpReader> next) override;
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override;
  void UnbindLocalStream(const StreamInfo& info) override;

  // Resends what a NACK asks for; answers how many packets went out again.
  size_t OnNack(const GenericNack& nack);

 private:
  struct Slot {
    bool used = false;
    RtpHeader header;
    std::vector<uint8_t> payload;
  };
  struct Stream {
    std::shared_ptr<RtpWriter> next;
    uint8_t twcc_id = 0;
    std::vector<Slot> ring = std::vector<Slot>(kHistory);
  };

  void Remember(uint32_t ssrc, const RtpHeader& header, std::span<const uint8_t> payload);

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace orvy::rtc
