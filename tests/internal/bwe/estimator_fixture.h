// An estimator on a test clock, with a video and an audio stream whose packets go
// through its writers to a transport-wide stamper and a record of what left, and
// hand-built feedback about them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "bwe_test_util.h"
#include "internal/bwe/estimator.h"
#include "rtc/bytes.h"
#include "sim/stack_double.h"

namespace orvy::bwe::testing {

inline constexpr uint8_t kTw = 5;  // transport-wide extension id

inline Config TestConfig() {
  Config c;
  c.Start = 1'000'000;
  c.Min = 250'000;
  c.Max = 64'000'000;
  return c;
}

struct Sent {
  rtc::RtpHeader header;
  size_t payload;
  uint16_t tw() const { return rtc::LoadU16(header.GetExtension(kTw)->data()); }
};

class Harness {
 public:
  explicit Harness(Config c = TestConfig()) {
    c.Now = [this] { return LocalTime(Duration(ns_.load())); };
    est = *New(std::move(c));
    stamper = std::make_shared<sim::Stamper>(kTw, [this](const rtc::RtpHeader& h, std::span<const uint8_t> p) {
      std::lock_guard lk(mu_);
      sent_.push_back({h, p.size()});
      if (fail) return Result<size_t>(Error("write failed"));
      return Result<size_t>(p.size());
    });
    StreamInfo v{"video/H264", 1, {{"urn:ietf:params:rtp-hdrext:sdes:mid", 1}, {std::string(kTransportWideUri), kTw}}};
    StreamInfo a{"audio/opus", 2, {{std::string(kTransportWideUri), kTw}}};
    video = est->AddStream(v, stamper);
    audio = est->AddStream(a, stamper);
  }

  LocalTime now() const { return LocalTime(Duration(ns_.load())); }
  double nowMs() const { return Millis(now() - L(0)); }
  void at(double ms) { ns_.store((L(ms)).time_since_epoch().count()); }
  void advance(double ms) { at(nowMs() + ms); }

  static rtc::RtpHeader Header(uint32_t ssrc, uint16_t seq, uint8_t pt = 102, uint32_t ts = 0) {
    rtc::RtpHeader h;
    h.ssrc = ssrc;
    h.sequence_number = seq;
    h.payload_type = pt;
    h.timestamp = ts;
    return h;
  }

  Result<size_t> write(const std::shared_ptr<RtpWriter>& w, rtc::RtpHeader h, size_t payload = 1000,
                       uint8_t first = 0) {
    std::vector<uint8_t> p(payload, 0);
    if (!p.empty()) p[0] = first;
    return w->Write(h, p, {});
  }

  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  size_t sentCount() {
    std::lock_guard lk(mu_);
    return sent_.size();
  }

  // Feedback from transport-wide number `base`: arrival times in ms on the receiver's
  // clock, negative for lost.
  void feedback(uint16_t base, const std::vector<double>& arrivalsMs) {
    std::vector<int64_t> us;
    for (double a : arrivalsMs) us.push_back(a < 0 ? -1 : static_cast<int64_t>(a * 1000));
    std::vector<rtc::RtcpPacket> batch{sim::MakeFeedback(base, us)};
    (void)est->WriteRTCP(batch);
  }

  std::shared_ptr<Estimator> est;
  std::shared_ptr<sim::Stamper> stamper;
  std::shared_ptr<RtpWriter> video, audio;
  std::atomic<bool> fail{false};

 private:
  std::atomic<int64_t> ns_{L(0).time_since_epoch().count()};
  std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace orvy::bwe::testing
