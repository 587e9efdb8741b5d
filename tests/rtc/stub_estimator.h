// A congestion controller that passes every packet straight on and counts what the hook
// hands it: the streams, the RTCP batches and the transport-wide feedback among them;
// and the options of a connection around it on loopback.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "rtc/congestion_control.h"
#include "rtc/default_chain.h"
#include "rtc/peer_connection.h"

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

// A connection on this machine only (loopback, behind the test switch) with the default
// codecs and chain around the stub.
inline PeerConnection::Options LoopbackOptions(std::shared_ptr<GlibLoop> loop, std::shared_ptr<StubEstimator> stub) {
  PeerConnection::Options o;
  o.loop = std::move(loop);
  o.registry = *DefaultMediaRegistry(false);
  o.interceptors = DefaultInterceptors([stub]() -> Result<std::shared_ptr<CongestionController>> {
    return std::shared_ptr<CongestionController>(stub);
  });
  o.ice.local_addresses = {"127.0.0.1"};
  o.ice.allow_loopback = true;
  return o;
}

}  // namespace orvy::rtc::test
