// Transport-wide feedback for incoming media: every 50 ms, tells the sender when each of
// its packets that carried a transport-wide number arrived (or that it did not), so that
// the sender's estimator can learn the path. One recorder covers every stream of the
// connection: the numbers are the sender's, shared by its streams.
//
// Lock: `mu_` guards the recorder; feedback is built under it and sent after.
#pragma once

#include <memory>
#include <mutex>

#include "rtc/interceptor.h"
#include "rtc/twcc_recorder.h"

namespace orvy::rtc {

class TwccFeedbackSender final : public Interceptor {
 public:
  static InterceptorFactory Factory(std::chrono::milliseconds interval);
  TwccFeedbackSender(std::chrono::milliseconds interval, uint32_t sender_ssrc)
      : interval_(interval), recorder_(sender_ssrc) {}

  void BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) override;
  std::chrono::milliseconds period() const override { return interval_; }
  void Tick(SteadyTime now) override;

 private:
  void Arrived(uint16_t sequence, SteadyTime arrival, uint32_t ssrc);

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  TwccRecorder recorder_;
  std::shared_ptr<RtcpWriter> writer_;
};

}  // namespace orvy::rtc
