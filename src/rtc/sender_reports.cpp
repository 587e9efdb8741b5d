/*
 * Counts what each bound outgoing stream sends and reports it over RTCP on every tick, while
 * report blocks coming back feed the round-trip meter. Binding a stream creates its entry and
 * wraps its writer; the wrapper updates the entry per packet, and Tick turns the entries into
 * reports. Streams and writer share `mu_`, which is released before anything is written.
 */
#include "rtc/sender_reports.h"

namespace orvy::rtc {

InterceptorFactory SenderReports::Factory(std::chrono::milliseconds interval) {
  return [interval](const ChainContext& context) -> Result<std::shared_ptr<Interceptor>> {
    return MakeStep<SenderReports>(interval, context.clock);
  };
}

void SenderReports::BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

std::shared_ptr<RtcpReader> SenderReports::BindRtcpReader(std::shared_ptr<RtcpReader> next) {
  return std::make_shared<WatchingRtcpReader>(
      [self = WeakSelf(this)](std::span<const RtcpPacket> batch, SteadyTime) {
        auto step = self.lock();
        if (!step) return;
        for (const RtcpPacket& p : batch) {
          const std::vector<ReceptionReport>* blocks = nullptr;
          if (const auto* rr = std::get_if<ReceiverReport>(&p)) blocks = &rr->reports;
          // A far end that also sends media puts its report blocks into its sender reports, so
          // both kinds are read.
          if (const auto* sr = std::get_if<SenderReport>(&p)) blocks = &sr->reports;
          if (!blocks) continue;
          for (const ReceptionReport& b : *blocks) step->Reported(b);
        }
      },
      std::move(next));
}

std::shared_ptr<RtpWriter> SenderReports::BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) {
  {
    std::lock_guard lock(mu_);
    // The entry has to exist before the wrapped writer is used, since Sent ignores SSRCs it does
    // not know.
    streams_[info.ssrc].clock_rate = info.clock_rate;
  }
  return std::make_shared<WatchingRtpWriter>(
      [self = WeakSelf(this)](const RtpHeader& header, std::span<const uint8_t> payload) {
        if (auto step = self.lock()) step->Sent(header, payload.size());
      },
      std::move(next));
}

void SenderReports::UnbindLocalStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

void SenderReports::Sent(const RtpHeader& header, size_t payload_size) {
  SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = streams_.find(header.ssrc);
  // A packet written after the unbind is not counted. Looking up with find also avoids creating an
  // entry with no clock rate.
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.sent = true;
  ++s.packets;
  // Payload bytes only, without the header. Both counters wrap at 32 bits, the width of their RTCP
  // fields.
  s.octets += uint32_t(payload_size);
  s.last_timestamp = header.timestamp;
  s.last_at = now;
}

void SenderReports::Reported(const ReceptionReport& block) {
  {
    std::lock_guard lock(mu_);
    if (!streams_.count(block.ssrc)) return;
  }
  rtt_.OnReportBlock(clock_.NtpNow(), block.last_sender_report, block.delay);
}

std::vector<RtcpPacket> SenderReports::Due(SteadyTime now) {
  std::vector<RtcpPacket> out;
  uint64_t ntp = clock_.NtpNow();
  std::lock_guard lock(mu_);
  for (const auto& [ssrc, s] : streams_) {
    // Without a packet there is no RTP timestamp to carry forward.
    if (!s.sent) continue;
    SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp_time = ntp;
    // The RTP clock of the stream, carried forward from its last packet to now.
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_at).count();
    // At 90000 Hz, 20000 µs after the last packet adds 1800 ticks. The product is signed, so a
    // packet sent just after `now` was taken steps back a little, and the sum wraps as RTP
    // timestamps do.
    sr.rtp_time = s.last_timestamp + uint32_t(int64_t(since) * s.clock_rate / 1000000);
    sr.packet_count = s.packets;
    sr.octet_count = s.octets;
    out.emplace_back(std::move(sr));
  }
  return out;
}

void SenderReports::Tick(SteadyTime now) {
  // Due locks `mu_` itself, so it must run outside the lock below; the mutex is not recursive.
  std::vector<RtcpPacket> reports = Due(now);
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
  }
  if (writer) WriteEach(*writer, reports);
}

}  // namespace orvy::rtc
