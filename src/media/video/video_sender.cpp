/*
 * Turns encoded access units into sealed RTP packets plus parity, and keeps the measurements and
 * totals. Write does the work in a fixed order: rewrite, measure, gate, seal, stamp, packetize,
 * protect. Media and parity draw their sequence numbers from one counter under mu_, so their order
 * on the track matches their numbering. The setters only change state that the next Write reads.
 */
#include "media/video/video_sender.h"

#include <algorithm>
#include <random>

#include "internal/fec/rate.h"
#include "internal/h264/access_unit.h"

namespace orvy::media {

Result<std::shared_ptr<VideoSender>> VideoSender::Create(std::string track_id, std::string stream_id,
                                                         std::shared_ptr<RtpClock> clock,
                                                         std::shared_ptr<FrameCrypt> crypt) {
  auto track = ProtectedTrack::Create(std::move(track_id), std::move(stream_id));
  if (!track.ok()) return track.error();
  // Senders given the same clock stamp from one time base; a sender given none gets its own.
  if (!clock) clock = std::make_shared<RtpClock>();
  auto first = static_cast<uint16_t>(std::random_device{}());
  return std::make_shared<VideoSender>(std::move(*track), std::move(clock), std::move(crypt), first);
}

VideoSender::VideoSender(std::shared_ptr<ProtectedTrack> track, std::shared_ptr<RtpClock> clock,
                         std::shared_ptr<FrameCrypt> crypt, uint16_t first_sequence)
    : track_(std::move(track)), clock_(std::move(clock)), crypt_(std::move(crypt)), next_seq_(first_sequence) {}

std::vector<uint8_t> VideoSender::Write(std::span<const uint8_t> access_unit, TimePoint at, bool fresh) {
  std::lock_guard lock(mu_);
  h264::RewrittenUnit rewritten = h264::RewriteAccessUnit(access_unit, colour_);
  std::span<const uint8_t> unit = rewritten.bytes();
  const bool idr = h264::HasIDR(unit);

  // Measured before the gate, so the meter shows what the encoder produces even while nothing is
  // sent.
  meter_.Add(at, static_cast<int64_t>(unit.size()), fresh, idr);
  if (rewritten.found) meter_.SetSize(rewritten.facts.width, rewritten.facts.height);
  // Cleared before the gate, so the IDR that ends the wait is itself sent.
  if (idr) wait_key_ = false;
  std::vector<uint8_t> result(unit.begin(), unit.end());
  if (paused_ || wait_key_) return result;

  std::vector<uint8_t> sealed = crypt_->Seal(FrameCodec::h264, unit);
  // Leaving here uses up no timestamp or sequence number and counts nothing as sent.
  if (sealed.empty()) return result;  // no frame keys yet
  out_.bytes += static_cast<int64_t>(unit.size());
  if (fresh) ++out_.frames;

  uint32_t ts = clock_->Stamp(at);
  // Keeps timestamps strictly rising, so two units never share one: after 9000, another 9000
  // becomes 9001. The signed difference survives the 32-bit wrap: from 4294967295 to 5 it is 6, a
  // step forward.
  if (any_sent_ && static_cast<int32_t>(ts - last_ts_) <= 0) ts = last_ts_ + 1;
  last_ts_ = ts;
  any_sent_ = true;

  const double parity_loss = idr ? std::max(loss_, key_loss_) : loss_;
  const std::pair<uint8_t, uint8_t> types = track_->ParityTypes();
  const uint8_t media_type = types.first;
  // When even 128 packets would earn no parity packet at this loss, none are gathered, which also
  // spares the payload copies below.
  const bool protect = types.second != 0 && fec::Count(128, parity_loss) > 0;
  if (!protect) parity_.Reset();

  payloader_.Payload(sealed, [&](std::span<const uint8_t> payload, bool marker) {
    // The number is spent even if the write fails, so the receiver sees a gap that parity can
    // repair.
    rtc::RtpHeader header = NextHeaderLocked(ts, marker);
    (void)track_->WriteRtp(header, payload);  // a failed binding loses the packet, as the network may
    if (!protect) return;
    if (parity_.Pending().packets == 0) group_start_ = at;
    // The payload is copied because the group outlives this callback and may go on into later
    // units.
    parity_.Add({header.sequence_number, ts, marker, media_type,
                 fec::SharedBytes(std::vector<uint8_t>(payload.begin(), payload.end()))});
    if (parity_.Full()) SendParityLocked(ts, parity_loss, at);
  });
  // A group that is not yet due stays open for the next unit, with its age measured from its first
  // packet's capture time.
  if (protect && fec::Due(parity_.Pending().packets, at - group_start_, idr)) SendParityLocked(ts, parity_loss, at);
  return result;
}

rtc::RtpHeader VideoSender::NextHeaderLocked(uint32_t timestamp, bool marker) {
  rtc::RtpHeader header;
  header.marker = marker;
  header.sequence_number = next_seq_++;
  header.timestamp = timestamp;
  return header;
}

void VideoSender::SendParityLocked(uint32_t timestamp, double parity_loss, TimePoint at) {
  // Read before Flush, which takes the pending packets.
  const auto n = static_cast<int64_t>(parity_.Pending().packets);
  const int ordinary = fec::Count(n, loss_);
  int i = 0;
  for (const std::vector<uint8_t>& payload : parity_.Flush(fec::Count(n, parity_loss))) {
    (void)track_->WriteParity(payload, NextHeaderLocked(timestamp, false));
    // Only parity beyond what the ordinary loss level would give is recorded: if that level gives
    // 1 packet and the key level 3, the last 2 count. For a unit without an IDR both levels are
    // equal and nothing is recorded.
    if (i++ >= ordinary) key_parity_.push_back({at, payload.size()});
  }
}

void VideoSender::SetSending(bool on) {
  std::lock_guard lock(mu_);
  // Only a change from paused to sending starts the wait; repeating `true` does not interrupt the
  // stream.
  if (on && paused_) wait_key_ = true;
  paused_ = !on;
}

bool VideoSender::Sending() const {
  std::lock_guard lock(mu_);
  return !paused_;
}

void VideoSender::SetLoss(double loss, double key_loss) {
  std::lock_guard lock(mu_);
  loss_ = loss;
  // Only key_loss is capped: with a loss of 0.1 and a key loss of 0.2, an IDR is protected at 0.1,
  // the larger of 0.1 and 0.05.
  key_loss_ = std::min(key_loss, kKeyLossCap);
}

bool VideoSender::SetColour(std::optional<h264::Colour> colour) {
  std::lock_guard lock(mu_);
  bool changed = colour != colour_;
  colour_ = colour;
  return changed;
}

void VideoSender::ForgetSize() {
  std::lock_guard lock(mu_);
  meter_.ForgetSize();
}

MeterReading VideoSender::Measured(TimePoint now) {
  std::lock_guard lock(mu_);
  return meter_.Measured(now);
}

SentTotals VideoSender::SentSoFar() const {
  std::lock_guard lock(mu_);
  return out_;
}

int64_t VideoSender::KeyParityRate(TimePoint now) {
  std::lock_guard lock(mu_);
  while (!key_parity_.empty() && now - key_parity_.front().at >= kKeyParityWindow) key_parity_.pop_front();
  int64_t bytes = 0;
  for (const KeyParity& k : key_parity_) bytes += static_cast<int64_t>(k.bytes);
  // The 2 is kKeyParityWindow in seconds, so change both together: 50,000 bytes in the window give
  // 200,000 bit/s.
  return bytes * 8 / 2;
}

double ParityReserve(const ProtectedTrack& track, double loss) {
  return track.ParityTypes().second != 0 ? fec::Overhead(loss) : 0;
}

}  // namespace orvy::media
