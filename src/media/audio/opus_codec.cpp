/*
 * Wraps the Opus library's encoder and decoder handles in objects that destroy them, and turns the
 * library's error codes into Error values. A preset picks the channels, mode, error correction and
 * packet room of an encoder, and the New functions are shorthands for Make. encode answers a view
 * into the encoder's own buffer, so a packet must be used or copied before the next encode. On the
 * decoder, decode, conceal and recover all go through Run and advance the same state, so they must
 * be called in stream order.
 */
#include "media/audio/opus_codec.h"

#include <opus/opus.h>

#include <limits>
#include <string>

namespace orvy::media {

namespace {

Error OpusError(int code) { return Error(opus_strerror(code)); }

struct Settings {
  int channels;
  int application;
  bool fec;
  size_t buffer;
  int loss = 10;  // expected packet loss, percent
};

Settings Of(OpusPreset preset) {
  switch (preset) {
    case OpusPreset::voice:
      return {1, OPUS_APPLICATION_VOIP, true, 1500};
    case OpusPreset::studio:
      return {2, OPUS_APPLICATION_AUDIO, false, 4000};
    case OpusPreset::share_sound:
      return {2, OPUS_APPLICATION_AUDIO, true, 4000};
    case OpusPreset::note:
      // Kept on disk, never lost on the way: the library's defaults.
      return {1, OPUS_APPLICATION_VOIP, false, 1500, 0};
  }
  // Reached only by a value outside the enum, which is treated as voice.
  return {1, OPUS_APPLICATION_VOIP, true, 1500};
}

}  // namespace

Result<std::shared_ptr<OpusEncoder>> OpusEncoder::Make(OpusPreset preset, int64_t bps) {
  Settings s = Of(preset);
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(kOpusRate, s.channels, s.application, &err);
  if (err != OPUS_OK || !enc) return OpusError(err);
  // The wrapper takes the handle before any setting is made, so an early return below destroys it.
  std::shared_ptr<OpusEncoder> out(new OpusEncoder(enc, s.channels, s.buffer, s.fec));
  // All four settings are applied before the first result is looked at. With DTX off, silence is
  // encoded as ordinary packets too.
  for (int rc : {opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10)), opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(s.fec ? 1 : 0)),
                 opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(s.loss)), opus_encoder_ctl(enc, OPUS_SET_DTX(0))}) {
    if (rc != OPUS_OK) return OpusError(rc);
  }
  // A rate of 0 or less leaves the library's own choice in place, and a refused rate does not fail
  // Make.
  out->setBitrate(bps);
  return out;
}

OpusEncoder::~OpusEncoder() { opus_encoder_destroy(enc_); }

Result<std::span<const uint8_t>> OpusEncoder::encode(std::span<const int16_t> frame) {
  // The library is told samples per channel and reads that many from a bare pointer, so a shorter
  // frame would be read past its end.
  size_t want = static_cast<size_t>(kOpusFrame * channels_);
  if (frame.size() != want) {
    return Error("opus: a frame of " + std::to_string(frame.size()) + " samples, not " + std::to_string(want));
  }
  opus_int32 n = opus_encode(enc_, frame.data(), kOpusFrame, buf_.data(), static_cast<opus_int32>(buf_.size()));
  if (n < 0) return OpusError(n);
  return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
}

void OpusEncoder::setBitrate(int64_t bps) {
  // The upper bound is checked before the cast to 32 bits: 2147483648 is ignored rather than
  // wrapped to a negative rate.
  if (bps <= 0 || bps == bps_ || bps > std::numeric_limits<opus_int32>::max()) return;
  // bps_ changes only when the library accepts, so a refused rate is tried again on the next call.
  if (opus_encoder_ctl(enc_, OPUS_SET_BITRATE(static_cast<opus_int32>(bps))) == OPUS_OK) bps_ = bps;
}

void OpusEncoder::setFEC(bool on) {
  if (on == fec_) return;
  if (opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(on ? 1 : 0)) == OPUS_OK) fec_ = on;
}

// The delay the encoder adds, in samples per channel.
Result<int> OpusEncoder::lookahead() const {
  opus_int32 n = 0;
  if (int rc = opus_encoder_ctl(enc_, OPUS_GET_LOOKAHEAD(&n)); rc != OPUS_OK) return OpusError(rc);
  return static_cast<int>(n);
}

Result<std::shared_ptr<OpusEncoder>> NewOpusEncoder(int64_t bps) { return OpusEncoder::Make(OpusPreset::voice, bps); }
Result<std::shared_ptr<OpusEncoder>> NewStudioEncoder(int64_t bps) { return OpusEncoder::Make(OpusPreset::studio, bps); }
Result<std::shared_ptr<OpusEncoder>> NewShareAudioEncoder(int64_t bps) {
  return OpusEncoder::Make(OpusPreset::share_sound, bps);
}

Result<std::unique_ptr<OpusDecoder>> OpusDecoder::Make(int channels) {
  int err = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(kOpusRate, channels, &err);
  // A null handle without an error code is reported as an internal error, not as success.
  if (err != OPUS_OK || !dec) return OpusError(err == OPUS_OK ? OPUS_INTERNAL_ERROR : err);
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(dec, channels));
}

OpusDecoder::~OpusDecoder() { opus_decoder_destroy(dec_); }

Result<int> OpusDecoder::Run(const uint8_t* data, size_t size, std::span<int16_t> out, int fec) {
  // Room is counted per channel, as is the answer: 1920 stereo samples are 960 frames. For
  // concealment and recovery this also sets how much sound is made, so out must be as long as the
  // gap.
  int frames = static_cast<int>(out.size() / static_cast<size_t>(channels_));
  int n = opus_decode(dec_, data, static_cast<opus_int32>(size), out.data(), frames, fec);
  if (n < 0) return OpusError(n);
  return n;
}

Result<int> OpusDecoder::decode(std::span<const uint8_t> payload, std::span<int16_t> out) {
  // An empty payload would ask the library for concealment: that is conceal's job.
  if (payload.empty()) return OpusError(OPUS_INVALID_PACKET);
  return Run(payload.data(), payload.size(), out, 0);
}

Status OpusDecoder::conceal(std::span<int16_t> out) {
  // Null data tells the library the packet was lost, and it continues from the sound decoded
  // before.
  Result<int> n = Run(nullptr, 0, out, 0);
  if (!n.ok()) return n.error();
  return Ok();
}

Status OpusDecoder::recover(std::span<const uint8_t> payload, std::span<int16_t> out) {
  if (payload.empty()) return OpusError(OPUS_INVALID_PACKET);
  // The payload is the packet after the lost one, and the flag asks for the copy of the lost frame
  // it may carry. Call this before decode, which still needs the same payload for its own sound.
  Result<int> n = Run(payload.data(), payload.size(), out, 1);
  if (!n.ok()) return n.error();
  return Ok();
}

Result<std::unique_ptr<VoiceDecoder>> NewOpusDecoder(int channels) {
  auto d = OpusDecoder::Make(channels);
  if (!d.ok()) return d.error();
  return std::unique_ptr<VoiceDecoder>(std::move(*d));
}

}  // namespace orvy::media
