#include "rtc/congestion_control.h"

namespace orvy::rtc {
namespace {

class FeedbackTap final : public RtcpReader {
 public:
  FeedbackTap(std::shared_ptr<CongestionController> controller, std::shared_ptr<RtcpReader> next)
      : controller_(std::move(controller)), next_(std::move(next)) {}

  void Read(std::span<const RtcpPacket> batch, SteadyTime arrival) override {
    (void)controller_->WriteRTCP(batch, {});
    next_->Read(batch, arrival);
  }

 private:
  std::shared_ptr<CongestionController> controller_;
  std::shared_ptr<RtcpReader> next_;
};

}  // namespace

InterceptorFactory CongestionControlHook::Factory(CongestionControllerFactory make) {
  return [make = std::move(make)](const ChainContext&) -> Result<std::shared_ptr<Interceptor>> {
    auto controller = make();
    if (!controller.ok()) return controller.error();
    if (!*controller) return Error("congestion control: the factory made no estimator");
    return MakeStep<CongestionControlHook>(std::move(*controller));
  };
}

std::shared_ptr<RtcpReader> CongestionControlHook::BindRtcpReader(std::shared_ptr<RtcpReader> next) {
  return std::make_shared<FeedbackTap>(controller_, std::move(next));
}

std::shared_ptr<RtpWriter> CongestionControlHook::BindLocalStream(const StreamInfo& info,
                                                                  std::shared_ptr<RtpWriter> next) {
  return controller_->AddStream(info, std::move(next));
}

}  // namespace orvy::rtc
