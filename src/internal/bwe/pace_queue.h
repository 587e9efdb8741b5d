// The pacer's queue and sending budget, without a thread or a clock: `pass(now)` says
// which packets leave now and how long to pause before the next pass. The pacing rate
// is a multiple of the estimator's target (never above a learned ceiling unless the
// target itself is, never under 400 kbps), raised to whatever drains the queue within
// 250 ms (500 ms while key-frame packets wait) and to 1.25 times the rate at which
// packets arrive. While the uplink is congested, a key-frame packet at the head leaves
// at the slower key-frame rate instead. Retransmissions go to the head, behind earlier
// retransmissions; at 8192 packets the head is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "internal/bwe/input_rate.h"
#include "internal/bwe/time.h"
#include "internal/bwe/writer.h"
#include "rtc/rtp_packet.h"

namespace orvy::bwe {

struct PacedPacket {
  std::shared_ptr<PacketSender> send;
  rtc::RtpHeader header;  // a copy of its own: the stamper below writes into it
  std::vector<uint8_t> payload;
  Attributes attrs;
  int64_t size = 0;  // payload + marshalled header, bytes
  LocalTime at{};    // when it was queued
  bool resend = false;
  bool key = false;  // paced as key-frame data
};

class PaceQueue {
 public:
  static constexpr size_t kMaxPackets = 8192;
  static constexpr double kMinRate = 400'000;
  static constexpr Duration kDrainHorizon = std::chrono::milliseconds(250);
  static constexpr Duration kKeyDrainHorizon = std::chrono::milliseconds(500);
  static constexpr double kInputHeadroom = 1.25;
  static constexpr double kBudgetSeconds = 0.005;
  static constexpr double kMinBudget = 1500;  // bytes
  static constexpr Duration kMinPause = std::chrono::milliseconds(1);

  struct Pass {
    std::vector<PacedPacket> packets;  // to hand to their senders, in order
    std::optional<Duration> pause;     // none: the queue is empty
  };

  PaceQueue(double target, double factor);

  void setTarget(double bps);
  void setCeiling(double bps);  // 0 or less: none
  void setKeyFactor(double f);  // 0 or less: no key-frame pacing
  void setKeyPacing(bool on) { keyOn_ = on; }

  // Queues a packet whose size and time are set. Its key flag stays only while
  // key-frame pacing is configured and on.
  void enqueue(PacedPacket p);
  // One pacing pass at `now`; `out` is cleared first.
  void pass(LocalTime now, Pass& out);
  Pass pass(LocalTime now);
  // The age of the head packet; 0 when the queue is empty.
  Duration delay(LocalTime now) const;
  // Drops every queued packet.
  void clear();

  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  double rate() const { return rate_; }
  double keyRate() const { return keyRate_; }
  double drain() const { return drain_; }
  double budget() const { return budget_; }
  int64_t queued() const { return queued_; }
  int64_t keyQueued() const { return keyQueued_; }

 private:
  void retune();
  PacedPacket takeHead();

  double factor_;
  double rate_ = 0;
  std::deque<PacedPacket> queue_;
  size_t resends_ = 0;  // retransmissions at the head of the queue
  int64_t queued_ = 0;
  double drain_ = 0;
  InputRate input_;
  double budget_ = 0;
  LocalTime refilled_{};
  double keyFactor_ = 0;
  double keyRate_ = kMinRate;
  bool keyOn_ = false;
  int64_t keyQueued_ = 0;
  double target_ = 0;
  double ceiling_ = 0;
};

}  // namespace orvy::bwe
