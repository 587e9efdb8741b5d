// Receiver reports: every second, one RTCP receiver report with a report block for each
// incoming stream (RFC 3550 §6.4.2): fraction and cumulative loss, extended highest
// sequence number, jitter, and the LSR/DLSR pair that lets the sender measure the round
// trip from the last sender report it sent us.
//
// Lock: `mu_` guards the streams; the report is built under it and sent after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "rtc/interceptor.h"
#include "rtc/receive_statistics.h"

namespace orvy::rtc {

class ReceiverReports final : public Interceptor {
 public:
  static InterceptorFactory Factory(std::chrono::milliseconds interval);
  ReceiverReports(std::chrono::milliseconds interval, uint32_t sender_ssrc)
      : interval_(interval), sender_ssrc_(sender_ssrc) {}

  void BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtcpReader> BindRtcpReader(std::shared_ptr<RtcpReader> next) override;
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  std::chrono::milliseconds period() const override { return interval_; }
  void Tick(SteadyTime now) override;

  // The reports due at `now` (none without incoming streams).
  std::vector<RtcpPacket> Due(SteadyTime now);

 private:
  struct Stream {
    explicit Stream(uint32_t clock_rate) : stats(clock_rate) {}
    ReceiveStatistics stats;
    uint32_t last_sr = 0;      // middle 32 bits of the NTP time of the last sender report
    SteadyTime last_sr_at{};   // when it arrived
  };
  void Arrived(const RtpPacket& packet, SteadyTime arrival);
  void SenderReported(const SenderReport& sr, SteadyTime arrival);

  const std::chrono::milliseconds interval_;
  const uint32_t sender_ssrc_;
  std::mutex mu_;
  std::map<uint32_t, Stream> streams_;
  std::shared_ptr<RtcpWriter> writer_;
};

}  // namespace orvy::rtc
