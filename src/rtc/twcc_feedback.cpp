#include "rtc/twcc_feedback.h"

#include "rtc/bytes.h"

namespace orvy::rtc {

class TwccFeedbackSender::Reader final : public RtpReader {
 public:
  Reader(std::weak_ptr<TwccFeedbackSender> owner, uint8_t id, std::shared_ptr<RtpReader> next)
      : owner_(std::move(owner)), id_(id), next_(std::move(next)) {}
  void Read(const RtpPacket& packet, SteadyTime arrival) override {
    const std::vector<uint8_t>* number = packet.header.GetExtension(id_);
    if (number && number->size() >= 2) {
      if (auto owner = owner_.lock()) owner->Arrived(LoadU16(number->data()), arrival, packet.header.ssrc);
    }
    next_->Read(packet, arrival);
  }

 private:
  std::weak_ptr<TwccFeedbackSender> owner_;
  uint8_t id_;
  std::shared_ptr<RtpReader> next_;
};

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
  return std::make_shared<Reader>(std::static_pointer_cast<TwccFeedbackSender>(shared_from_this()), id,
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
  for (TwccFeedback& f : feedback) {
    RtcpPacket p = std::move(f);
    (void)writer->Write(std::span<const RtcpPacket>(&p, 1));
  }
}

}  // namespace orvy::rtc
