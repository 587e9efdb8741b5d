// Sender reports: every second, one RTCP sender report for each outgoing stream that
// has sent (RFC 3550 §6.4.1), with the NTP time, the matching RTP time, and the packet
// and octet counts. The reports the far end sends back about our streams echo our last
// report (LSR) with how long they held it (DLSR): from them this step measures the
// connection's round-trip time.
//
// Lock: `mu_` guards the streams; reports are built under it and sent after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "rtc/interceptor.h"
#include "rtc/round_trip.h"

namespace orvy::rtc {

class SenderReports final : public Interceptor {
 public:
  static InterceptorFactory Factory(std::chrono::milliseconds interval);
  SenderReports(std::chrono::milliseconds interval, ChainClock clock) : interval_(interval), clock_(std::move(clock)) {}

  void BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtcpReader> BindRtcpReader(std::shared_ptr<RtcpReader> next) override;
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  std::chrono::milliseconds period() const override { return interval_; }
  void Tick(SteadyTime now) override;

  std::vector<RtcpPacket> Due(SteadyTime now);
  // The round trip from the latest report block about one of our streams.
  std::optional<std::chrono::microseconds> round_trip() const { return rtt_.Latest(); }

 private:
  struct Stream {
    uint32_t clock_rate = 0;
    bool sent = false;
    uint32_t packets = 0;
    uint32_t octets = 0;
    uint32_t last_timestamp = 0;
    SteadyTime last_at{};
  };
  void Sent(const RtpHeader& header, size_t payload_size);
  void Reported(const ReceptionReport& block);

  const std::chrono::milliseconds interval_;
  const ChainClock clock_;
  RoundTripMeter rtt_;
  std::mutex mu_;
  std::map<uint32_t, Stream> streams_;
  std::shared_ptr<RtcpWriter> writer_;
};

}  // namespace orvy::rtc
