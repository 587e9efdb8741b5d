#include "rtc/nack_responder.h"

namespace orvy::rtc {

class NackResponder::Writer final : public RtpWriter {
 public:
  Writer(std::weak_ptr<NackResponder> owner, std::shared_ptr<RtpWriter> next)
      : owner_(std::move(owner)), next_(std::move(next)) {}

  Result<size_t> Write(RtpHeader& header, std::span<const uint8_t> payload, const Attributes& attrs) override {
    if (auto owner = owner_.lock()) owner->Remember(header.ssrc, header, payload);
    return next_->Write(header, payload, attrs);
  }

 private:
  std::weak_ptr<NackResponder> owner_;
  std::shared_ptr<RtpWriter> next_;
};

class NackResponder::Reader final : public RtcpReader {
 public:
  Reader(std::weak_ptr<NackResponder> owner, std::shared_ptr<RtcpReader> next)
      : owner_(std::move(owner)), next_(std::move(next)) {}

  void Read(std::span<const RtcpPacket> batch, SteadyTime arrival) override {
    if (auto owner = owner_.lock()) {
      for (const RtcpPacket& p : batch) {
        if (const auto* nack = std::get_if<GenericNack>(&p)) owner->OnNack(*nack);
      }
    }
    next_->Read(batch, arrival);
  }

 private:
  std::weak_ptr<NackResponder> owner_;
  std::shared_ptr<RtcpReader> next_;
};

InterceptorFactory NackResponder::Factory() {
  return [](const ChainContext&) -> Result<std::shared_ptr<Interceptor>> {
    return MakeStep<NackResponder>();
  };
}

std::shared_ptr<RtcpReader> NackResponder::BindRtcpReader(std::shared_ptr<RtcpReader> next) {
  // The step is owned through a shared pointer by its chain; its writers and readers hold
  // it weakly so that a writer kept by a track after the close does not keep it alive.
  return std::make_shared<Reader>(std::weak_ptr<NackResponder>(std::static_pointer_cast<NackResponder>(shared_from_this())),
                                  std::move(next));
}

std::shared_ptr<RtpWriter> NackResponder::BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) {
  if (!info.HasFeedback("nack")) return next;
  auto stream = std::make_shared<Stream>();
  stream->next = next;
  stream->twcc_id = info.ExtensionId(kTransportCcUri);
  {
    std::lock_guard lock(mu_);
    streams_[info.ssrc] = std::move(stream);
  }
  return std::make_shared<Writer>(std::static_pointer_cast<NackResponder>(shared_from_this()), std::move(next));
}

void NackResponder::UnbindLocalStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

void NackResponder::Remember(uint32_t ssrc, const RtpHeader& header, std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  Slot& slot = s.ring[header.sequence_number % kHistory];
  slot.used = true;
  slot.header = header;
  if (s.twcc_id != 0) slot.header.DeleteExtension(s.twcc_id);
  slot.payload.assign(payload.begin(), payload.end());
}

size_t NackResponder::OnNack(const GenericNack& nack) {
  struct Resend {
    RtpHeader header;
    std::vector<uint8_t> payload;
  };
  std::vector<Resend> resends;
  std::shared_ptr<RtpWriter> next;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(nack.media_ssrc);
    if (it == streams_.end()) return 0;
    Stream& s = *it->second;
    next = s.next;
    for (uint16_t seq : nack.SequenceNumbers()) {
      const Slot& slot = s.ring[seq % kHistory];
      // A slot reused by a newer packet no longer holds the one asked for.
      if (!slot.used || slot.header.sequence_number != seq) continue;
      resends.push_back({slot.header, slot.payload});
    }
  }
  size_t sent = 0;
  for (Resend& r : resends) {
    if (next->Write(r.header, r.payload, {}).ok()) ++sent;
  }
  return sent;
}

}  // namespace orvy::rtc
