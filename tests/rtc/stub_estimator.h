// A congestion controller that passes every packet straight on and counts what the hook
// hands it: the streams, the RTCP batches and the transport-wide feedback among them.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "rtc/congestion_control.h"

namespace orvy::rtc::test {

class StubEstimator final : public CongestionController {
 public:
  std::shared_ptr<RtpWriter> AddStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override {
    std::lock_guard lock(mu_);
    streams_.push_back(info);
    return next;
  }
  Status WriteRTCP(std::span<const RtcpPacket> packets, const Attributes&) override {
    ++batches;
    for (const RtcpPacket& p : packets) {
      if (const auto* fb = std::get_if<TwccFeedback>(&p)) {
        ++feedback;
        feedback_statuses += fb->packet_status_count;
      }
    }
    return Ok();
  }
  Status Close() override {
    ++closes;
    return Ok();
  }
  std::vector<StreamInfo> streams() const {
    std::lock_guard lock(mu_);
    return streams_;
  }

  std::atomic<uint64_t> batches{0}, feedback{0}, feedback_statuses{0}, closes{0};

 private:
  mutable std::mutex mu_;
  std::vector<StreamInfo> streams_;
};

}  // namespace orvy::rtc::test
