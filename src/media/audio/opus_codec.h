// Thin wrappers over libopus with the settings every sound path of the engine uses: the
// voice preset (the microphone in a call), the studio preset (stereo microphone) and the
// shared-sound preset (a screen share's sound), and the decoder of received voices.
//
// Threads: an encoder or decoder is used by one sender or one receiving stream at a time;
// encode's packet must be consumed before the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "media/sides/engine_sides.h"

// libopus's own handles (its header declares them so, outside any namespace).
struct OpusEncoder;
struct OpusDecoder;

namespace orvy::media {

inline constexpr int kOpusRate = 48000;
inline constexpr int kOpusFrame = 960;  // samples per channel in 20 ms

enum class OpusPreset {
  voice,        // mono, VoIP, in-band FEC, 1500-byte packets
  studio,       // stereo, general audio, no FEC, 4000-byte packets
  share_sound,  // stereo, general audio, in-band FEC, 4000-byte packets
  note,         // mono, VoIP, no FEC, no loss expected, 1500-byte packets (a voice note)
};

class OpusEncoder {
 public:
  // The preset at 48000 Hz, complexity 10, 10 % expected loss (a note: none), no DTX; the bitrate is set
  // only above 0 (else the library's own choice). Fails with the library's error.
  static Result<std::shared_ptr<OpusEncoder>> Make(OpusPreset preset, int64_t bps);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  int channels() const { return channels_; }
  // The bitrate last set successfully (0: the library's choice) and the FEC last set.
  int64_t bps() const { return bps_; }
  bool fec() const { return fec_; }

  // One 20 ms frame of 960 x channels interleaved samples; the packet is a view into the
  // encoder's buffer, valid until the next call.
  Result<std::span<const uint8_t>> encode(std::span<const int16_t> frame);
  // Ignored at 0 or less and when equal to the last bitrate set; remembered only when the
  // library takes it.
  void setBitrate(int64_t bps);
  void setFEC(bool on);
  // The samples the encoder delays its input by (the decoder's pre-skip); an error when
  // the library cannot tell.
  Result<int> lookahead() const;

  // For reading the library's settings back.
  ::OpusEncoder* handle() const { return enc_; }

 private:
  OpusEncoder(::OpusEncoder* enc, int channels, size_t buffer, bool fec)
      : enc_(enc), channels_(channels), buf_(buffer), fec_(fec) {}

  ::OpusEncoder* const enc_;
  const int channels_;
  std::vector<uint8_t> buf_;
  int64_t bps_ = 0;
  bool fec_;
};

Result<std::shared_ptr<OpusEncoder>> NewOpusEncoder(int64_t bps);
Result<std::shared_ptr<OpusEncoder>> NewStudioEncoder(int64_t bps);
Result<std::shared_ptr<OpusEncoder>> NewShareAudioEncoder(int64_t bps);

class OpusDecoder final : public VoiceDecoder {
 public:
  // 48000 Hz with 1 or 2 channels; fails with the library's error.
  static Result<std::unique_ptr<OpusDecoder>> Make(int channels);
  ~OpusDecoder() override;

  int channels() const override { return channels_; }
  Result<int> decode(std::span<const uint8_t> payload, std::span<int16_t> out) override;
  Status conceal(std::span<int16_t> out) override;
  Status recover(std::span<const uint8_t> payload, std::span<int16_t> out) override;

 private:
  OpusDecoder(::OpusDecoder* dec, int channels) : dec_(dec), channels_(channels) {}
  Result<int> Run(const uint8_t* data, size_t size, std::span<int16_t> out, int fec);

  ::OpusDecoder* const dec_;
  const int channels_;
};

Result<std::unique_ptr<VoiceDecoder>> NewOpusDecoder(int channels);

}  // namespace orvy::media
