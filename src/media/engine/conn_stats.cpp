/*
 * Turns a connection's receive counts into periodic reports. A tick copies the call's fields under
 * the lock, reads the connection without it, and keeps only the streams listed as voices. Those
 * counts feed two consumers: the difference from the previous tick goes to the page, and the
 * running minute yields a counter now and then. Both start over when the connection changes.
 */
#include "media/engine/conn_stats.h"

#include <algorithm>

#include "media/engine/rtcp_readers.h"
#include "rtc/receive_stats.h"

namespace orvy::media {

namespace {

// The same connection, even when it is gone: a weak pointer keeps its identity.
bool Same(const std::weak_ptr<rtc::PeerConnection>& a, const std::shared_ptr<rtc::PeerConnection>& b) {
  // An expired or never set weak pointer matches nothing, so the first tick finds no previous
  // connection.
  return !a.expired() && !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

InboundCounts ReadInbound(const rtc::PeerConnection& pc) {
  InboundCounts out;
  if (pc.IceConnectionState() != rtc::IceState::fresh) {
    if (auto rtt = pc.RoundTrip(); rtt && rtt->count() > 0) out.rtt = *rtt;
  }
  std::shared_ptr<rtc::ReceiveStats> stats = rtc::inbound_registry::Find(&pc);
  if (!stats) return out;
  for (const auto& receiver : pc.GetReceivers()) {
    std::shared_ptr<rtc::TrackRemote> track = receiver->track();
    if (!track) continue;
    // A track without statistics gets no entry at all, rather than one of zeros.
    if (auto st = stats->Get(track->ssrc())) out.streams[track->ssrc()] = {st->received, st->lost, st->jitter};
  }
  return out;
}

ConnStats::ConnStats(EngineServices& s, PlayedFn played, PauseFn pause, Clock now)
    : s_(s),
      played_(std::move(played)),
      pause_(pause ? std::move(pause) : [&s](Duration d) { return s.pause(d); }),
      now_(now ? std::move(now) : [&s] { return s.now(); }) {}

void ConnStats::loop() {
  while (pause_(kEvery)) step();
}

void ConnStats::step() {
  // A strong reference, so the connection outlives this tick even if the call drops it meanwhile.
  std::shared_ptr<rtc::PeerConnection> pc;
  bool in_call = false;
  std::vector<uint32_t> voices;
  int mic_lost = 0;
  int64_t mic_at = 0;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    pc = f.pc;
    in_call = !f.channel_id.empty();
    voices = f.mic_ssrcs;
    mic_lost = f.mic_out_lost;
    mic_at = f.mic_out_at;
  }
  if (!in_call || !pc) {
    // Outside a call everything is forgotten, so the next call compares with nothing old.
    minute_.reset();
    minute_pc_.reset();
    last_pc_.reset();
    last_counts_.clear();
    return;
  }

  const std::string_view state = rtc::PeerConnectionStateName(pc->ConnectionState());
  InboundCounts counts = s_.inboundCounts(pc);
  // Stays -1 while the round trip is unknown; a known one of 0.4 ms is cut to 0.
  int64_t rtt_ms = -1;
  if (counts.rtt > Duration::zero()) {
    {
      std::lock_guard lock(s_.mu());
      s_.fields().rtt = counts.rtt;
    }
    s_.share().setPatience(counts.rtt);
    rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(counts.rtt).count();
  }
  std::map<uint32_t, InboundCount> voice;
  for (uint32_t ssrc : voices) {
    if (auto it = counts.streams.find(ssrc); it != counts.streams.end()) voice.insert(*it);
  }
  const bool same = Same(last_pc_, pc);
  VoiceSince since = voiceSince(voice, same ? std::optional(last_counts_) : std::nullopt);
  const double loss_out = micLossPercent(mic_lost, mic_at, UnixNanos());
  // Unknown figures go out as the integer -1, known losses with their one decimal.
  auto figure = [](double v) { return v < 0 ? Json(-1) : Json(v); };
  s_.emit("voice:conn", Json{{"rtt_ms", rtt_ms},
                             {"state", state},
                             {"loss_in", figure(since.loss)},
                             {"loss_out", figure(loss_out)},
                             {"jitter_ms", since.jitter_ms}});

  const TimePoint now = now_();
  if (!minute_ || !Same(minute_pc_, pc)) {
    minute_.emplace(now, played_());
    minute_pc_ = pc;
  }
  // Counts the listed voices, not those with statistics: three listed give 4, even if only two
  // have counts.
  const int size = static_cast<int>(voices.size()) + 1;
  if (std::optional<Json> sampled = minute_->observe(now, voice, counts.rtt, played_(), size, s_.qualityEvery())) {
    s_.countEvent("voice_sampled", std::move(sampled));
  }
  // Stored last, since the comparison above needs the old values and the minute still reads voice
  // before it is moved away.
  last_pc_ = pc;
  last_counts_ = std::move(voice);
}

}  // namespace orvy::media
