/*
 * Decodes the packets of one remote audio track, fills short gaps between them, and derives user
 * keys from stream ids. Packet judges the sequence number first, then has TrackDecoder fill the
 * gap, and decodes the packet itself last. Each frame is a view of a reused buffer, so it is
 * delivered before the decoder is called again. Nothing here locks, so calls for one track must
 * not overlap.
 */
#include "media/audio/track_receive.h"

namespace orvy::media {

AudioKey AudioKeyOf(std::string_view stream_id) {
  if (stream_id.ends_with(kScreenSuffix)) {
    return {std::string(stream_id.substr(0, stream_id.size() - kScreenSuffix.size())), true};
  }
  return {std::string(stream_id), false};
}

std::string VideoKeyOf(std::string_view stream_id) {
  if (stream_id.ends_with(kScreenSuffix)) return std::string(stream_id.substr(0, stream_id.size() - kScreenSuffix.size()));
  if (stream_id.ends_with(kCameraStreamSuffix)) {
    return std::string(stream_id.substr(0, stream_id.size() - kCameraStreamSuffix.size())) + std::string(kCameraSuffix);
  }
  return std::string(stream_id);
}

bool opusStereo(std::span<const uint8_t> payload) { return !payload.empty() && (payload[0] & 0x04) != 0; }

Result<std::unique_ptr<TrackDecoder>> TrackDecoder::New(bool stream, MakeDecoder make) {
  Result<std::unique_ptr<VoiceDecoder>> dec = make(stream ? 2 : 1);
  if (!dec.ok()) return dec.error();
  return std::unique_ptr<TrackDecoder>(new TrackDecoder(stream, std::move(make), std::move(*dec)));
}

TrackDecoder::TrackDecoder(bool stream, MakeDecoder make, std::unique_ptr<VoiceDecoder> dec)
    : stream_(stream), make_(std::move(make)), dec_(std::move(dec)) {}

bool TrackDecoder::sameKind(std::span<const uint8_t> payload) const {
  return stream_ || opusStereo(payload) == stereo_;
}

Result<DecodedFrame> TrackDecoder::decode(std::span<const uint8_t> payload) {
  if (!stream_ && opusStereo(payload) != stereo_) {
    const bool to_stereo = !stereo_;
    // The new decoder is made before any member changes: if that fails, the old one and its flag
    // stay, and the next packet of the new kind tries again.
    Result<std::unique_ptr<VoiceDecoder>> fresh = make_(to_stereo ? 2 : 1);
    if (!fresh.ok()) return fresh.error();
    stereo_ = to_stereo;
    // While studio_ is set, current() prefers it and the mono decoder lies idle. Going back to
    // mono replaces that one too, so no flip resumes from stale decoder state.
    if (to_stereo) {
      studio_ = std::move(*fresh);
    } else {
      dec_ = std::move(*fresh);
      studio_.reset();
    }
  }
  VoiceDecoder& d = current();
  Result<int> n = d.decode(payload, pcm_);
  if (!n.ok()) return n.error();
  return DecodedFrame{std::span<const int16_t>(pcm_).first(static_cast<size_t>(*n) * d.channels()), d.channels()};
}

Result<DecodedFrame> TrackDecoder::conceal() {
  VoiceDecoder& d = current();
  // Stereo needs 960 x 2 = 1920 values, exactly the size of lost_. recover() writes to the same
  // buffer.
  std::span<int16_t> out = std::span<int16_t>(lost_).first(static_cast<size_t>(kFrame) * d.channels());
  if (Status st = d.conceal(out); !st.ok()) return st.error();
  return DecodedFrame{out, d.channels()};
}

Result<DecodedFrame> TrackDecoder::recover(std::span<const uint8_t> payload) {
  VoiceDecoder& d = current();
  std::span<int16_t> out = std::span<int16_t>(lost_).first(static_cast<size_t>(kFrame) * d.channels());
  if (Status st = d.recover(payload, out); !st.ok()) return st.error();
  return DecodedFrame{out, d.channels()};
}

int AudioReceive::Packet(uint16_t seq, std::span<const uint8_t> payload) {
  if (started_) {
    // The 16-bit difference survives the wrap: 1 after 65535 gives 2, one packet missing. A late
    // packet gives a large value, such as 65535 for 9 after 10, and is dropped.
    const uint16_t d = static_cast<uint16_t>(seq - last_);
    if (d == 0 || d > 32768) return 0;
    // With d = 4 three packets are missing: two are concealed and the third is rebuilt from this
    // payload. This has to come before decode(), which moves the decoder's state past the gap.
    if (d >= 2 && d <= 6 && dec_->sameKind(payload)) {
      for (int i = 0; i < d - 2; ++i) {
        if (Result<DecodedFrame> f = dec_->conceal(); f.ok()) {
          deliver_(*f, false);
          if (counts_ != nullptr) counts_->concealed += TrackDecoder::kFrame;
        }
      }
      if (Result<DecodedFrame> f = dec_->recover(payload); f.ok()) {
        deliver_(*f, false);
        if (counts_ != nullptr) counts_->repaired += TrackDecoder::kFrame;
      }
    }
  }
  // Set before decoding, so a packet that fails to decode still counts as seen and a repeat of it
  // is dropped.
  last_ = seq;
  started_ = true;
  Result<DecodedFrame> f = dec_->decode(payload);
  if (!f.ok()) return 0;
  deliver_(*f, true);
  const int per_channel = static_cast<int>(f->samples.size()) / f->channels;
  if (counts_ != nullptr) counts_->decoded += per_channel;
  return per_channel;
}

}  // namespace orvy::media
