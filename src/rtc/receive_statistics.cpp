#include "rtc/receive_statistics.h"

#include <cmath>

namespace orvy::rtc {

void ReceiveStatistics::Restart(uint16_t seq) {
  base_seq_ = seq;
  max_seq_ = seq;
  bad_seq_ = 0x10001;
  cycles_ = 0;
  received_ = 0;
  expected_prior_ = 0;
  received_prior_ = 0;
}

void ReceiveStatistics::OnPacket(uint16_t seq, uint32_t rtp_timestamp, SteadyTime arrival) {
  if (!started_) {
    started_ = true;
    Restart(seq);
  } else {
    uint16_t udelta = uint16_t(seq - max_seq_);
    if (udelta < kMaxDropout) {
      if (seq < max_seq_) cycles_ += 0x10000;
      max_seq_ = seq;
    } else if (udelta <= 0x10000 - kMaxMisorder) {
      // A very large jump: the sender restarted, or this packet is stray. Believe it
      // only when the next packet follows it.
      if (seq != bad_seq_) {
        bad_seq_ = uint32_t(seq + 1) & 0xFFFF;
        return;
      }
      Restart(seq);
    }
    // Otherwise a duplicate or a packet from slightly before: counted as received.
  }
  ++received_;

  // A.8: the transit time in timestamp units; its changes make the jitter.
  double now_units = std::chrono::duration<double>(arrival.time_since_epoch()).count() * clock_rate_;
  double transit = now_units - double(rtp_timestamp);
  if (have_transit_) {
    double d = std::fabs(transit - transit_);
    // The timestamp wraps at 2^32: a difference near it is a wrap, not jitter.
    if (d > 2147483648.0) d = std::fabs(d - 4294967296.0);
    jitter_ += (d - jitter_) / 16;
  }
  transit_ = transit;
  have_transit_ = true;
}

int64_t ReceiveStatistics::expected() const {
  if (!started_) return 0;
  return int64_t(extended_highest()) - int64_t(base_seq_) + 1;
}

uint8_t ReceiveStatistics::TakeFractionLost() {
  int64_t expected_now = expected();
  int64_t expected_interval = expected_now - expected_prior_;
  int64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected_now;
  received_prior_ = received_;
  int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval <= 0 || lost_interval <= 0) return 0;
  return uint8_t(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
}

}  // namespace orvy::rtc
