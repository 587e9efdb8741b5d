// The receive side's pure parts: the stream key of a remote track, the Opus decoding of one
// remote audio track (TrackDecoder), and the loss rules between its packets
// (AudioReceive). The engine feeds opened frames in; frames come out in packet order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "media/sides/engine_sides.h"

namespace orvy::media {

inline constexpr std::string_view kScreenSuffix = ":screen";
inline constexpr std::string_view kCameraStreamSuffix = ":camera";

// Audio: the user of a voice ("u") or of a share's sound ("u:screen"), and whether it is
// share sound. Video: "u:screen" -> "u", "u:camera" -> "u:cam", any other id as it is.
struct AudioKey {
  std::string user;
  bool share_sound = false;
};
AudioKey AudioKeyOf(std::string_view stream_id);
std::string VideoKeyOf(std::string_view stream_id);

// The Opus table-of-contents byte says stereo; an empty payload is mono.
bool opusStereo(std::span<const uint8_t> payload);

// A decoded frame: a view of the decoder's own buffer, valid until its next call.
struct DecodedFrame {
  std::span<const int16_t> samples;  // channels x samples per channel, interleaved
  int channels = 0;
};

// Share sound is always stereo; a voice follows each packet's stereo flag, with a fresh
// decoder of the new channel count at each flip. Both buffers are reused for every packet.
class TrackDecoder {
 public:
  using MakeDecoder = std::function<Result<std::unique_ptr<VoiceDecoder>>(int channels)>;
  static constexpr int kFrame = 960;  // 20 ms at 48 kHz, per channel

  static Result<std::unique_ptr<TrackDecoder>> New(bool stream, MakeDecoder make);

  Result<DecodedFrame> decode(std::span<const uint8_t> payload);
  // One 20 ms frame of concealment.
  Result<DecodedFrame> conceal();
  // The frame before this packet, rebuilt from its in-band FEC data.
  Result<DecodedFrame> recover(std::span<const uint8_t> payload);
  // The packet is of the decoder's current kind (always for share sound).
  bool sameKind(std::span<const uint8_t> payload) const;
  bool stream() const { return stream_; }

 private:
  TrackDecoder(bool stream, MakeDecoder make, std::unique_ptr<VoiceDecoder> dec);
  VoiceDecoder& current() const { return studio_ ? *studio_ : *dec_; }

  const bool stream_;
  const MakeDecoder make_;
  std::unique_ptr<VoiceDecoder> dec_;
  std::unique_ptr<VoiceDecoder> studio_;
  bool stereo_ = false;
  std::vector<int16_t> pcm_ = std::vector<int16_t>(7680);
  std::vector<int16_t> lost_ = std::vector<int16_t>(1920);
};

// The counters of received voice, in samples per channel at 48 kHz; read without a lock.
struct VoiceCounts {
  std::atomic<int64_t> decoded{0}, concealed{0}, repaired{0};
};

// The loss rules of one remote audio track. After the first decoded packet a duplicate or
// an older packet is dropped; one to five missing packets before a packet of the same kind
// are filled with concealment and a frame rebuilt from the packet's FEC data; larger gaps
// and gaps across a stereo flip are not filled.
class AudioReceive {
 public:
  // `decoded`: the packet's own frame (not concealment nor a rebuilt one).
  using Deliver = std::function<void(const DecodedFrame& frame, bool decoded)>;
  // `counts` only for a voice (null for share sound).
  AudioReceive(std::unique_ptr<TrackDecoder> decoder, Deliver deliver, VoiceCounts* counts)
      : dec_(std::move(decoder)), deliver_(std::move(deliver)), counts_(counts) {}

  // One opened, non-empty payload. Answers the decoded frame's samples per channel, 0 when
  // the packet was dropped or did not decode.
  int Packet(uint16_t seq, std::span<const uint8_t> payload);

 private:
  std::unique_ptr<TrackDecoder> dec_;
  const Deliver deliver_;
  VoiceCounts* const counts_;
  bool started_ = false;
  uint16_t last_ = 0;
};

}  // namespace orvy::media
