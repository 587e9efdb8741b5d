/*
 * Stores outgoing packets per SSRC and writes them again when a GenericNack names them. Packets
 * written through the writer from BindLocalStream are copied by Remember into a ring indexed by
 * sequence number, and the reader from BindRtcpReader passes NACKs to OnNack, which looks them up
 * there. UnbindLocalStream drops the ring, after which NACKs for that SSRC send nothing.
 */
#include "rtc/nack_responder.h"

namespace orvy::rtc {

InterceptorFactory NackResponder::Factory() {
  return [](const ChainContext&) -> Result<std::shared_ptr<Interceptor>> {
    return MakeStep<NackResponder>();
  };
}

std::shared_ptr<RtcpReader> NackResponder::BindRtcpReader(std::shared_ptr<RtcpReader> next) {
  return std::make_shared<WatchingRtcpReader>(
      [self = WeakSelf(this)](std::span<const RtcpPacket> batch, SteadyTime) {
        auto step = self.lock();
        if (!step) return;
        for (const RtcpPacket& p : batch) {
          if (const auto* nack = std::get_if<GenericNack>(&p)) step->OnNack(*nack);
        }
      },
      std::move(next));
}

std::shared_ptr<RtpWriter> NackResponder::BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) {
  if (!info.HasFeedback("nack")) return next;
  auto stream = std::make_shared<Stream>();
  // Resends use this writer directly, so they do not pass through Remember a second time.
  stream->next = next;
  stream->twcc_id = info.ExtensionId(kTransportCcUri);
  {
    std::lock_guard lock(mu_);
    streams_[info.ssrc] = std::move(stream);
  }
  return std::make_shared<WatchingRtpWriter>(
      [self = WeakSelf(this)](const RtpHeader& header, std::span<const uint8_t> payload) {
        if (auto step = self.lock()) step->Remember(header.ssrc, header, payload);
      },
      std::move(next));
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
  // Sequence numbers 5 and 4101 share slot 5, and the later write wins. 65536 is a multiple of
  // 4096, so the wrap from 65535 to 0 moves from slot 4095 to slot 0 without a jump.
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
    // The copied pointer keeps the writer alive if the stream is unbound once the lock is
    // released.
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
    // Write takes the header by mutable reference, so it works on the copy and the ring keeps its
    // own. A failed write is not counted and the remaining resends still go out.
    if (next->Write(r.header, r.payload, {}).ok()) ++sent;
  }
  return sent;
}

}  // namespace orvy::rtc
