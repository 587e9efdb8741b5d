/*
 * Watches incoming packets for their transport-wide number, records the arrivals and sends
 * feedback built from them. BindRemoteStream wraps a stream's reader so that its packets reach
 * Arrived, which sends once the interval has passed; Tick sends what is pending when the timer
 * fires. Both take the feedback and a writer reference under the lock and write after releasing
 * it, so a slow writer does not hold up recording.
 */
#include "rtc/twcc_feedback.h"

#include <algorithm>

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
  // A stream that did not negotiate the extension keeps its reader unwrapped and does not count
  // for Ticking.
  if (id == 0) return next;
  {
    std::lock_guard lock(mu_);
    streams_.insert(info.ssrc);
  }
  // The reader holds the step weakly, so it does not keep it alive; once the step is gone,
  // arrivals are no longer recorded.
  return std::make_shared<WatchingRtpReader>(
      [self = WeakSelf(this), id](const RtpPacket& packet, SteadyTime arrival) {
        const std::vector<uint8_t>* number = packet.header.GetExtension(id);
        if (!number || number->size() < 2) return;
        if (auto step = self.lock()) step->Arrived(LoadU16(number->data()), arrival, packet.header.ssrc);
      },
      std::move(next));
}

void TwccFeedbackSender::UnbindRemoteStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

bool TwccFeedbackSender::Ticking() {
  std::lock_guard lock(mu_);
  return !streams_.empty() && numbered_;
}

void TwccFeedbackSender::Arrived(uint16_t sequence, SteadyTime arrival, uint32_t ssrc) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
  std::vector<TwccFeedback> feedback;
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mu_);
    // Recording comes before the writer check, so packets that arrive before a writer is bound can
    // still be reported.
    recorder_.Record(sequence, us, ssrc);
    numbered_ = true;
    if (!writer_) return;
    // The first packet starts the interval, as the timer's first tick would.
    if (!last_sent_) last_sent_ = arrival;
    // With a 50 ms interval and packets at 0, 20, 40 and 60 ms, the one at 60 sends feedback for
    // all four.
    if (arrival - *last_sent_ < interval_) return;
    feedback = recorder_.Build();
    writer = writer_;
    last_sent_ = arrival;
    on_arrival_ = true;
  }
  Send(std::move(feedback), *writer);
}

void TwccFeedbackSender::Tick(SteadyTime now) {
  std::vector<TwccFeedback> feedback;
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mu_);
    feedback = recorder_.Build();
    writer = writer_;
    // Restarts the interval for Arrived too, so the next packet does not send again at once.
    last_sent_ = now;
  }
  if (writer) Send(std::move(feedback), *writer);
}

SteadyTime TwccFeedbackSender::NextTick(SteadyTime scheduled) {
  std::lock_guard lock(mu_);
  if (!on_arrival_ || !last_sent_) return scheduled;
  // With a 50 ms interval and feedback last sent at 1000 ms, the timer waits until at least 1200
  // ms.
  return std::max(scheduled, *last_sent_ + kBackstop * interval_);
}

void TwccFeedbackSender::Send(std::vector<TwccFeedback> feedback, RtcpWriter& writer) {
  if (feedback.empty()) return;
  std::vector<RtcpPacket> packets(std::make_move_iterator(feedback.begin()), std::make_move_iterator(feedback.end()));
  WriteEach(writer, packets);
}

}  // namespace orvy::rtc
