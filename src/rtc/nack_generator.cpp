/*
 * Turns gaps in the sequence numbers of watched streams into NACK packets. The reader that
 * BindRemoteStream returns reports packets to Arrived, which logs them, and Tick has Due build the
 * requests and passes them to the bound RTCP writer. One mutex covers the logs, the request counts
 * and the writer, and it is free again while the batch is written.
 */
#include "rtc/nack_generator.h"

namespace orvy::rtc {

InterceptorFactory NackGenerator::Factory(Options options) {
  return [options](const ChainContext& context) -> Result<std::shared_ptr<Interceptor>> {
    return MakeStep<NackGenerator>(options, context.sender_ssrc);
  };
}

void NackGenerator::BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

std::shared_ptr<RtpReader> NackGenerator::BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) {
  if (!info.HasFeedback("nack")) return next;
  {
    std::lock_guard lock(mu_);
    // Binding an SSRC that is already watched keeps its log and request counts.
    streams_.try_emplace(info.ssrc, options_.log_size);
  }
  return std::make_shared<WatchingRtpReader>(
      [self = WeakSelf(this)](const RtpPacket& packet, SteadyTime) {
        if (auto step = self.lock()) step->Arrived(packet.header.ssrc, packet.header.sequence_number);
      },
      std::move(next));
}

void NackGenerator::UnbindRemoteStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

void NackGenerator::Arrived(uint32_t ssrc, uint16_t seq) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  it->second.log.Add(seq);
  it->second.asked.erase(seq);
}

std::vector<RtcpPacket> NackGenerator::Due() {
  std::vector<RtcpPacket> out;
  std::lock_guard lock(mu_);
  for (auto& [ssrc, s] : streams_) {
    std::vector<uint16_t> missing = s.log.Missing();
    std::unordered_map<uint16_t, int> still;
    std::vector<uint16_t> ask;
    for (uint16_t seq : missing) {
      int times = 0;
      if (auto it = s.asked.find(seq); it != s.asked.end()) times = it->second;
      // A number at the limit keeps its count while it is missing; without this entry it would
      // start again from zero. With a limit of 12, the twelfth request stores 12 and the next pass
      // skips the number.
      still[seq] = times;
      if (times >= options_.max_nacks_per_packet) continue;
      still[seq] = times + 1;
      ask.push_back(seq);
    }
    // Numbers no longer missing (arrived or too old) leave the count.
    s.asked = std::move(still);
    if (ask.empty()) continue;
    GenericNack nack;
    nack.sender_ssrc = sender_ssrc_;
    nack.media_ssrc = ssrc;
    nack.pairs = GenericNack::PairsFor(ask);
    out.emplace_back(std::move(nack));
  }
  return out;
}

bool NackGenerator::Ticking() {
  std::lock_guard lock(mu_);
  return !streams_.empty();
}

void NackGenerator::Tick(SteadyTime) {
  // Due locks `mu_` itself, so it has to run before the block below takes it.
  std::vector<RtcpPacket> nacks = Due();
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
  }
  if (writer && !nacks.empty()) (void)writer->Write(nacks);
}

}  // namespace orvy::rtc
