// The congestion-control hook: the step just above the transport-wide stamper. When the
// chain is built it asks a factory for the connection's bandwidth estimator; each local
// stream is handed to the estimator as it is bound (its packets then go through the
// writer the estimator returns, typically its pacer), every received RTCP batch goes to
// the estimator before it travels on (the transport-wide feedback among it), and the
// estimator is closed with the chain.
#pragma once

#include <functional>
#include <memory>

#include "rtc/interceptor.h"

namespace orvy::rtc {

// The estimator as the hook sees it.
class CongestionController {
 public:
  virtual ~CongestionController() = default;
  // The writer the stream's packets go through; `next` is the stamper below.
  virtual std::shared_ptr<RtpWriter> AddStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) = 0;
  virtual Status WriteRTCP(std::span<const RtcpPacket> packets, const Attributes& attrs) = 0;
  virtual Status Close() = 0;
};

// Called once per connection, while its chain is built.
using CongestionControllerFactory = std::function<Result<std::shared_ptr<CongestionController>>()>;

class CongestionControlHook final : public Interceptor {
 public:
  static InterceptorFactory Factory(CongestionControllerFactory make);

  explicit CongestionControlHook(std::shared_ptr<CongestionController> controller)
      : controller_(std::move(controller)) {}

  std::shared_ptr<RtcpReader> BindRtcpReader(std::shared_ptr<RtcpReader> next) override;
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override;
  Status Close() override { return controller_->Close(); }

  const std::shared_ptr<CongestionController>& controller() const { return controller_; }

 private:
  const std::shared_ptr<CongestionController> controller_;
};

}  // namespace orvy::rtc
