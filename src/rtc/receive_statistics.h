// The reception statistics of one incoming RTP stream, as RFC 3550 appendix A counts
// them: the extended highest sequence number (A.1), packets expected and lost, the
// fraction lost between two reports (A.3), and the interarrival jitter (A.8). Pure:
// arrival times are passed in. Receiver reports and the connection's statistics each
// keep one per stream.
#pragma once

#include <cstdint>

#include "rtc/interceptor.h"

namespace orvy::rtc {

class ReceiveStatistics {
 public:
  explicit ReceiveStatistics(uint32_t clock_rate) : clock_rate_(clock_rate) {}

  void OnPacket(uint16_t seq, uint32_t rtp_timestamp, SteadyTime arrival);

  bool started() const { return started_; }
  int64_t received() const { return received_; }
  int64_t expected() const;
  // Expected minus received: negative when duplicates arrived, and it falls when late
  // packets come in.
  int64_t lost() const { return expected() - received_; }
  uint32_t extended_highest() const { return uint32_t(cycles_) + max_seq_; }
  // In timestamp units, and in seconds.
  uint32_t jitter_units() const { return uint32_t(jitter_); }
  double jitter_seconds() const { return clock_rate_ ? jitter_ / clock_rate_ : 0; }

  // The fraction lost (in 256ths) since the previous call, for a report block.
  uint8_t TakeFractionLost();

 private:
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;
  void Restart(uint16_t seq);

  uint32_t clock_rate_;
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;  // sequence wraps, times 65536
  uint32_t base_seq_ = 0;
  uint32_t bad_seq_ = 0x10001;  // a jump is believed when the next packet follows it
  int64_t received_ = 0;
  int64_t expected_prior_ = 0;
  int64_t received_prior_ = 0;
  bool have_transit_ = false;
  double transit_ = 0;
  double jitter_ = 0;
};

}  // namespace orvy::rtc
