/*
 * Places one bandwidth estimator in the interceptor chain, where it watches received RTCP through
 * a wrapping reader and supplies the writer for each local stream.
 */
#include "rtc/congestion_control.h"

namespace orvy::rtc {

InterceptorFactory CongestionControlHook::Factory(CongestionControllerFactory make) {
  return [make = std::move(make)](const ChainContext&) -> Result<std::shared_ptr<Interceptor>> {
    auto controller = make();
    if (!controller.ok()) return controller.error();
    // A factory can succeed and still return a null pointer; the bind methods dereference the
    // controller unchecked, so null has to end the chain's construction here.
    if (!*controller) return Error("congestion control: the factory made no estimator");
    return MakeStep<CongestionControlHook>(std::move(*controller));
  };
}

std::shared_ptr<RtcpReader> CongestionControlHook::BindRtcpReader(std::shared_ptr<RtcpReader> next) {
  // Every batch reaches the estimator before it travels on: the feedback among it first.
  return std::make_shared<WatchingRtcpReader>(
      [controller = controller_](std::span<const RtcpPacket> batch, SteadyTime) {
        (void)controller->WriteRTCP(batch, {});
      },
      std::move(next));
}

std::shared_ptr<RtpWriter> CongestionControlHook::BindLocalStream(const StreamInfo& info,
                                                                  std::shared_ptr<RtpWriter> next) {
  return controller_->AddStream(info, std::move(next));
}

}  // namespace orvy::rtc
