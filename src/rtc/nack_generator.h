// The NACK generator: watches each incoming stream that negotiated "nack" for gaps in
// its sequence numbers (the last 2048) and, every 20 ms, asks the sender for what is
// missing, at most 12 times per packet. Retransmissions arrive unwrapped from RTX as the
// packets they repair, so they fill their gaps like any late packet.
//
// Lock: `mu_` guards the streams; the NACKs are built under it and sent after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "rtc/interceptor.h"
#include "rtc/receive_log.h"

namespace orvy::rtc {

class NackGenerator final : public Interceptor {
 public:
  struct Options {
    size_t log_size = 2048;
    std::chrono::milliseconds interval{20};
    int max_nacks_per_packet = 12;
  };
  static InterceptorFactory Factory(Options options);
  NackGenerator(Options options, uint32_t sender_ssrc) : options_(options), sender_ssrc_(sender_ssrc) {}

  void BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  std::chrono::milliseconds period() const override { return options_.interval; }
  void Tick(SteadyTime now) override;
  // Only while a stream that negotiated NACK is watched (a voice call has none).
  bool Ticking() override;

  // The NACKs due now (one per stream with gaps); counts each request made.
  std::vector<RtcpPacket> Due();

 private:
  struct Stream {
    explicit Stream(size_t size) : log(size) {}
    ReceiveLog log;
    std::unordered_map<uint16_t, int> asked;  // times each missing number was asked for
  };
  void Arrived(uint32_t ssrc, uint16_t seq);

  const Options options_;
  const uint32_t sender_ssrc_;
  std::mutex mu_;
  std::map<uint32_t, Stream> streams_;
  std::shared_ptr<RtcpWriter> writer_;
};

}  // namespace orvy::rtc
