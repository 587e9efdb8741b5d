// Stand-ins for the two steps of the WebRTC stack that sit around the estimator: the
// step below its writers that stamps the transport-wide sequence number, and the
// receiver's side that turns arrivals into transport-wide feedback. The feedback is
// built, marshalled and parsed with the real RTCP code, so what the estimator reads is
// what it would read from the network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "internal/bwe/estimator.h"
#include "internal/bwe/time.h"
#include "internal/bwe/writer.h"
#include "rtc/rtcp.h"

namespace orvy::bwe::sim {

// The system's estimator configuration (H.264 video with parity on payload type 118), with
// the pacer driven by the owner through Pace(now).
inline Config SystemConfig(Clock clock) {
  Config c;
  c.Start = 6'000'000;
  c.Min = 250'000;
  c.Max = 64'000'000;
  c.PacingFactor = 2.5;
  c.Keyframe = [](uint8_t pt, std::span<const uint8_t> payload) {
    return pt != 118 && !payload.empty() && (payload[0] & 0x1F) == 5;
  };
  c.KeyframeParity = 118;
  c.KeyframePacing = 1.0;
  c.RememberOverflow = true;
  c.Now = std::move(clock);
  c.ManualPacing = true;
  return c;
}

// Stamps each packet with the next transport-wide number and hands it to `sink`.
class Stamper : public RtpWriter {
 public:
  using Sink = std::function<Result<size_t>(const rtc::RtpHeader&, std::span<const uint8_t>)>;

  Stamper(uint8_t id, Sink sink) : id_(id), sink_(std::move(sink)) {}

  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                       const Attributes& attrs) override;

  uint16_t next() const { return next_; }
  void setNext(uint16_t n) { next_ = n; }

 private:
  uint8_t id_;
  Sink sink_;
  uint16_t next_ = 0;
};

// The receiver's transport-wide feedback: arrivals are kept until the next report,
// which covers every number from the first not yet reported to the highest received
// (the missing ones as not received). Packets that arrive after a report already gave
// them up go into a report of their own.
class FeedbackMaker {
 public:
  // A packet arrived at `arrival` on the receiver's clock.
  void onArrival(uint16_t seq, Duration arrival);
  // The feedback datagrams due now (empty when nothing arrived since the last).
  std::vector<std::vector<uint8_t>> report();

 private:
  std::vector<uint8_t> build(int64_t first, int64_t last);

  int64_t highest_ = -1;  // unwrapped
  int64_t nextBase_ = -1;
  std::map<int64_t, Duration> pending_;
  uint8_t count_ = 0;
};

// Hand-built feedback for unit tests: statuses from `base`, arrival times in
// microseconds on the receiver's clock (negative: not received).
rtc::TwccFeedback MakeFeedback(uint16_t base, const std::vector<int64_t>& arrivalsMicros);

}  // namespace orvy::bwe::sim
