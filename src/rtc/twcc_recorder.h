// The receiving side of transport-wide congestion control: records the arrival time of
// every incoming packet that carries a transport-wide sequence number and turns what
// arrived since the last time into feedback packets. Pure: arrival times are passed in.
//
// Each feedback starts where the previous one ended (packets that never came are
// reported as not received); its reference time is the first arrival's, in 64 ms steps,
// and each delta is taken from the previous arrival in sequence order, in 250 µs steps.
// A delta that does not fit 16 bits starts a new feedback packet.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "rtc/twcc.h"

namespace orvy::rtc {

class TwccRecorder {
 public:
  // More arrivals than this between two feedbacks are not kept (a flood, not media).
  static constexpr size_t kMaxPending = 16384;

  explicit TwccRecorder(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

  // `arrival_us`: microseconds on any monotonic clock.
  void Record(uint16_t sequence, int64_t arrival_us, uint32_t media_ssrc);
  // The feedback for what arrived since the last call; empty when nothing did.
  std::vector<TwccFeedback> Build();

 private:
  int64_t Unwrap(uint16_t sequence);

  uint32_t sender_ssrc_;
  uint32_t media_ssrc_ = 0;
  bool have_highest_ = false;
  int64_t highest_ = 0;
  int64_t next_ = -1;  // the first number the next feedback reports; -1 before any
  uint8_t feedback_count_ = 0;
  std::map<int64_t, int64_t> arrivals_;  // unwrapped number -> arrival
};

}  // namespace orvy::rtc
