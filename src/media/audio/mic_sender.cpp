#include "media/audio/mic_sender.h"

#include <algorithm>

#include "media/sealing/sealed_frame.h"
#include "rtc/track_local.h"

namespace orvy::media {

MicSender::MicSender(std::shared_ptr<rtc::LocalRtpTrack> track, std::shared_ptr<OpusEncoder> encoder,
                     FrameCrypt& crypt)
    : track_(std::move(track)), enc_(std::move(encoder)), crypt_(crypt) {
  // Room for the largest packet an encoder makes, sealed, so no frame grows it.
  sealed_.reserve(kMostPacket + kMaxSealHeader + kTrailerOverhead);
}

Status MicSender::tune(int channels, int64_t bps, bool fec) {
  if (!enc_ || enc_->channels() != channels) {
    auto made = channels == 2 ? NewStudioEncoder(bps) : NewOpusEncoder(bps);
    if (!made.ok()) return made.error();
    enc_ = std::move(*made);
    // Frames of the other channel count cannot go out through this encoder.
    kept_count_ = 0;
  }
  if (bps > 0 && bps != enc_->bps()) enc_->setBitrate(bps);
  if (fec != enc_->fec()) enc_->setFEC(fec);
  return Ok();
}

void MicSender::frame(std::span<int16_t> frame, const GateAnswer& gate, bool auto_gain, bool war_cry) {
  auto_gain_ = auto_gain;
  const uint32_t ts0 = ts_;
  ts_ += kFrameTicks;
  if (gate.muted) {
    // What was said under mute never goes out, not even as the preroll of a later opening.
    sending_ = false;
    kept_count_ = 0;
    return;
  }
  if (!gate.open) {
    sending_ = false;
    size_t slot = (kept_first_ + kept_count_) % kKept;
    if (kept_count_ == kKept) {
      kept_first_ = (kept_first_ + 1) % kKept;  // the oldest goes
    } else {
      ++kept_count_;
    }
    kept_[slot].assign(frame.begin(), frame.end());
    return;
  }
  if (sending_) {
    send(frame, ts0, false, war_cry);
    return;
  }
  sending_ = true;
  size_t k = std::min(static_cast<size_t>(std::max(gate.count, 0)), kept_count_);
  for (size_t i = 0; i < k; ++i) {
    std::vector<int16_t>& held = kept_[(kept_first_ + kept_count_ - k + i) % kKept];
    send(held, ts0 - static_cast<uint32_t>(k - i) * kFrameTicks, i == 0, war_cry);
  }
  kept_count_ = 0;
  send(frame, ts0, k == 0, war_cry);
}

void MicSender::send(std::span<int16_t> frame, uint32_t ts, bool marker, bool war_cry) {
  if (auto_gain_) agc_.process(frame);
  auto packet = enc_->encode(frame);
  if (!packet.ok()) return;
  bool sealed = war_cry && crypt_.SealWarCryInto(FrameCodec::whole, *packet, sealed_);
  if (!sealed) sealed = crypt_.SealInto(FrameCodec::whole, *packet, sealed_);
  if (!sealed) return;
  rtc::RtpHeader h;
  h.marker = marker;
  h.sequence_number = seq_;
  h.timestamp = ts;
  (void)track_->WriteRtp(h, sealed_);
  ++seq_;
}

}  // namespace orvy::media
