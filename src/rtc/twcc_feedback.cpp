#include "rtc/twcc_feedback.h"

#include "rtc/bytes.h"

namespace orvy::rtc {

InterceptorFactory TwccFeedbackSender::Factory(std::chrono::milliseconds interval) {
  return [interval](const ChainContext& context) -> Result<std::shared_ptr<Interceptor>> {
    return MakeStep<TwccFeedbackSender>(interval, context.sender_ssrc);
  };
}

void TwccFeedbackSender::BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

std::shared_ptr<RtpReader> TwccFeedbackSender::BindRemoteStream(const StreamInfo& info,
                                                                std::shared_ptr<RtpReader> next) {
  uint8_t id = info.ExtensionId(kTransportCcUri);
  if (id == 0) return next;
  return std::make_shared<WatchingRtpReader>(
      [self = WeakSelf(this), id](const RtpPacket& packet, SteadyTime arrival) {
        const std::vector<uint8_t>* number = packet.header.GetExtension(id);
        if (!number || number->size() < 2) return;
        if (auto step = self.lock()) step->Arrived(LoadU16(number->data()), arrival, packet.header.ssrc);
      },
      std::move(next));
}

void TwccFeedbackSender::Arrived(uint16_t sequence, SteadyTime arrival, uint32_t ssrc) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  recorder_.Record(sequence, us, ssrc);
}

void TwccFeedbackSender::Tick(SteadyTime) {
  std::vector<TwccFeedback> feedback;
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mu_);
    feedback = recorder_.Build();
    writer = writer_;
  }
  if (!writer) return;
  std::vector<RtcpPacket> packets(std::make_move_iterator(feedback.begin()), std::make_move_iterator(feedback.end()));
  WriteEach(*writer, packets);
}

}  // namespace orvy::rtc
