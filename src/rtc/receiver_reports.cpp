/*
 * Keeps reception state for each bound stream and turns it into receiver reports on every tick.
 * Two watchers fill the state: the RTP reader feeds `Arrived`, and the RTCP reader passes sender
 * reports to `SenderReported`. `Tick` has `Due` build the reports, then sends them through the
 * writer given to `BindRtcpWriter`; without a writer they are dropped.
 */
#include "rtc/receiver_reports.h"

#include <algorithm>

#include "rtc/round_trip.h"

namespace orvy::rtc {

InterceptorFactory ReceiverReports::Factory(std::chrono::milliseconds interval) {
  return [interval](const ChainContext& context) -> Result<std::shared_ptr<Interceptor>> {
    return MakeStep<ReceiverReports>(interval, context.sender_ssrc);
  };
}

void ReceiverReports::BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

std::shared_ptr<RtcpReader> ReceiverReports::BindRtcpReader(std::shared_ptr<RtcpReader> next) {
  return std::make_shared<WatchingRtcpReader>(
      [self = WeakSelf(this)](std::span<const RtcpPacket> batch, SteadyTime arrival) {
        auto step = self.lock();
        if (!step) return;
        for (const RtcpPacket& p : batch) {
          if (const auto* sr = std::get_if<SenderReport>(&p)) step->SenderReported(*sr, arrival);
        }
      },
      std::move(next));
}

std::shared_ptr<RtpReader> ReceiverReports::BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) {
  {
    std::lock_guard lock(mu_);
    streams_.try_emplace(info.ssrc, info.clock_rate);
  }
  return std::make_shared<WatchingRtpReader>(
      [self = WeakSelf(this)](const RtpPacket& packet, SteadyTime arrival) {
        if (auto step = self.lock()) step->Arrived(packet, arrival);
      },
      std::move(next));
}

void ReceiverReports::UnbindRemoteStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  // Later packets and sender reports for this SSRC find no entry and are ignored; a new bind
  // starts from fresh state.
  streams_.erase(info.ssrc);
}

void ReceiverReports::Arrived(const RtpPacket& packet, SteadyTime arrival) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(packet.header.ssrc);
  if (it != streams_.end()) it->second.stats.OnPacket(packet.header.sequence_number, packet.header.timestamp, arrival);
}

void ReceiverReports::SenderReported(const SenderReport& sr, SteadyTime arrival) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(sr.ssrc);
  if (it == streams_.end()) return;
  it->second.last_sr = CompactNtp(sr.ntp_time);
  it->second.last_sr_at = arrival;
}

// Takes `mu_` itself, and the mutex is not recursive, so a caller must not hold it.
std::vector<RtcpPacket> ReceiverReports::Due(SteadyTime now) {
  std::vector<RtcpPacket> out;
  std::lock_guard lock(mu_);
  ReceiverReport rr;
  rr.ssrc = sender_ssrc_;
  for (auto& [ssrc, s] : streams_) {
    if (!s.stats.started()) continue;
    ReceptionReport block;
    block.ssrc = ssrc;
    block.fraction_lost = s.stats.TakeFractionLost();
    // The cumulative loss is a signed 24-bit field.
    block.total_lost = int32_t(std::clamp<int64_t>(s.stats.lost(), -0x800000, 0x7FFFFF));
    block.highest_sequence = s.stats.extended_highest();
    block.jitter = s.stats.jitter_units();
    // Zero means no sender report has been recorded; LSR and DLSR then both stay 0.
    if (s.last_sr != 0) {
      block.last_sender_report = s.last_sr;
      auto held = std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_sr_at).count();
      // Microseconds to 1/65536 s units: 500000 held gives 32768. The clamp keeps a `now` earlier
      // than the arrival from becoming a huge unsigned delay.
      block.delay = uint32_t(std::max<int64_t>(0, held) * 65536 / 1000000);
    }
    rr.reports.push_back(block);
    // The header's count field has five bits, so 40 started streams give one report of 31 blocks
    // and one of 9.
    if (rr.reports.size() == 31) {  // what one report can carry
      out.emplace_back(std::move(rr));
      // The old value was moved from, so the next report starts from a new object and needs its
      // SSRC set again.
      rr = ReceiverReport{};
      rr.ssrc = sender_ssrc_;
    }
  }
  if (!rr.reports.empty()) out.emplace_back(std::move(rr));
  return out;
}

void ReceiverReports::Tick(SteadyTime now) {
  std::vector<RtcpPacket> reports = Due(now);
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer keeps the writer alive while it sends outside the lock, even if another
    // one is bound meanwhile.
    writer = writer_;
  }
  if (writer) WriteEach(*writer, reports);
}

}  // namespace orvy::rtc
