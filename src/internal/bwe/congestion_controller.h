// The estimator in the peer connection's congestion-control hook. The hook speaks the
// stack's stream and writer types; the estimator has its own, so that it and its tests
// need none of the connection's machinery. This adapter translates between the two and
// keeps the estimator reachable for the engine, which reads its target and resets it.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "internal/bwe/estimator.h"
#include "rtc/congestion_control.h"

namespace orvy::bwe {

class CongestionController final : public rtc::CongestionController {
 public:
  explicit CongestionController(std::shared_ptr<Estimator> est) : est_(std::move(est)) {}

  std::shared_ptr<rtc::RtpWriter> AddStream(const rtc::StreamInfo& info,
                                            std::shared_ptr<rtc::RtpWriter> next) override;
  Status WriteRTCP(std::span<const rtc::RtcpPacket> packets, const rtc::Attributes& attrs) override;
  Status Close() override { return est_->Close(); }

  const std::shared_ptr<Estimator>& estimator() const { return est_; }

 private:
  const std::shared_ptr<Estimator> est_;
};

// A hook around a new estimator; fails as New does.
Result<std::shared_ptr<CongestionController>> NewCongestionController(Config cfg);

// What the chain's congestion-control step takes: one new estimator per connection, each
// also handed to `made` (when set) as the chain is built, on the thread that creates the
// connection — so the connection's builder has it before creation returns.
rtc::CongestionControllerFactory ControllerFactory(Config cfg,
                                                   std::function<void(std::shared_ptr<Estimator>)> made = nullptr);

// The stack's view of a stream, in the estimator's terms.
StreamInfo ToStreamInfo(const rtc::StreamInfo& info);

}  // namespace orvy::bwe
