// The microphone sender of one call: takes the gated 20 ms frames of the capture chain,
// keeps the last few while the gate is shut and sends some of them first when it opens
// (the start of a word is not cut off), applies the automatic gain, encodes, seals each
// payload end to end and writes RTP packets to the call's microphone track.
//
// Threads: the capture thread alone uses a sender, so it has no lock. The FrameCrypt is
// the engine's and outlives every sender.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "media/audio/agc.h"
#include "media/audio/capture_gate.h"
#include "media/sealing/frame_crypt.h"
#include "media/audio/opus_codec.h"

namespace orvy::rtc {
class LocalRtpTrack;
}

namespace orvy::media {

class MicSender {
 public:
  static constexpr size_t kKept = 5;  // frames kept while the gate is shut
  static constexpr uint32_t kFrameTicks = 960;
  static constexpr size_t kMostPacket = 4000;  // the studio encoder's packet limit

  MicSender(std::shared_ptr<rtc::LocalRtpTrack> track, std::shared_ptr<OpusEncoder> encoder, FrameCrypt& crypt);

  // Before every frame: a new encoder when the channel count changes (the frames kept for
  // the other count go); then the bitrate when above 0 and the FEC. Answers the error of
  // making the encoder, and the old one stays.
  Status tune(int channels, int64_t bps, bool fec);

  // One 20 ms frame with the gate's answer; the frame may be changed in place (the gain).
  void frame(std::span<int16_t> frame, const GateAnswer& gate, bool auto_gain, bool war_cry);

  uint16_t seq() const { return seq_; }
  uint32_t ts() const { return ts_; }
  size_t kept() const { return kept_count_; }
  const std::shared_ptr<OpusEncoder>& encoder() const { return enc_; }

 private:
  void send(std::span<int16_t> frame, uint32_t ts, bool marker, bool war_cry);

  const std::shared_ptr<rtc::LocalRtpTrack> track_;
  std::shared_ptr<OpusEncoder> enc_;
  FrameCrypt& crypt_;
  Agc agc_;
  bool auto_gain_ = false;
  uint16_t seq_ = 0;
  uint32_t ts_ = 0;
  bool sending_ = false;
  // The frames kept while the gate is shut: a ring of kKept slots whose room stays, so
  // keeping a frame allocates nothing after the first few.
  std::array<std::vector<int16_t>, kKept> kept_;
  size_t kept_first_ = 0;  // the oldest
  size_t kept_count_ = 0;
  std::vector<uint8_t> sealed_;            // the sealed payload, its room kept
};

}  // namespace orvy::media
