// Local tracks: what the application writes, and how the connection binds it to the
// m-line whose transceiver sends it. A binding carries the SSRC, the negotiated codecs
// (with the one chosen for the track) and the writer at the top of the stream's send
// chain; the writer sends the header as given, so the track sets SSRC and payload type.
//
// Two tracks are built in: an RTP track (the caller sets sequence number, timestamp and
// marker; the track sets SSRC and payload type per binding) and a sample track (frames
// with a duration, cut into packets by the codec's payloader). Other tracks (the video
// sender's protected track) implement TrackLocal around an RTP track.
//
// Threads: Bind and Unbind come from the connection; writes from any one thread at a
// time per track. A track holds its bindings under its own lock and writes without it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "rtc/interceptor.h"
#include "rtc/media_registry.h"
#include "rtc/payloader.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/sdp_answer.h"

namespace orvy::rtc {

struct TrackBinding {
  std::string id;  // unique per binding
  uint32_t ssrc = 0;
  NegotiatedCodec codec;                // chosen for the track
  std::vector<NegotiatedCodec> codecs;  // every codec of the m-line
  std::vector<HeaderExtension> header_extensions;
  std::shared_ptr<RtpWriter> writer;
};

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& stream_id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual const CodecCapability& codec() const = 0;
  virtual Status Bind(const TrackBinding& binding) = 0;
  virtual void Unbind(const TrackBinding& binding) = 0;
};

// The kind a MIME type names ("audio/…", "video/…").
Result<MediaKind> KindOfMime(std::string_view mime_type);
// Whether a negotiated codec can carry a track of this codec: same MIME type (case
// aside) and clock rate, same channel count for audio, and for H.264 the same
// packetization mode.
bool CodecFits(const CodecCapability& track, const NegotiatedCodec& negotiated);

// What every built-in track knows of itself from its creation.
class NamedTrack : public TrackLocal {
 public:
  const std::string& id() const override { return id_; }
  const std::string& stream_id() const override { return stream_id_; }
  MediaKind kind() const override { return kind_; }
  const CodecCapability& codec() const override { return codec_; }

 protected:
  NamedTrack(CodecCapability codec, MediaKind kind, std::string id, std::string stream_id)
      : codec_(std::move(codec)), kind_(kind), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

 private:
  const CodecCapability codec_;
  const MediaKind kind_;
  const std::string id_, stream_id_;
};

class LocalRtpTrack : public NamedTrack {
 public:
  static Result<std::shared_ptr<LocalRtpTrack>> Create(CodecCapability codec, std::string id, std::string stream_id);

  Status Bind(const TrackBinding& binding) override;
  void Unbind(const TrackBinding& binding) override;

  // Sends one packet on every binding; an unbound track drops it. Answers the first
  // error of a binding's writer.
  Status WriteRtp(const RtpHeader& header, std::span<const uint8_t> payload);

 protected:
  LocalRtpTrack(CodecCapability codec, MediaKind kind, std::string id, std::string stream_id)
      : NamedTrack(std::move(codec), kind, std::move(id), std::move(stream_id)) {}
  std::vector<TrackBinding> bindings() const;

 private:
  // Guards bindings_. A binding change makes a new list, so a write only copies the
  // pointer: the audio thread that sends allocates nothing for it.
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<TrackBinding>> bindings_ = std::make_shared<std::vector<TrackBinding>>();
};

// Frames in, packets out: each binding has its own packetizer (random first sequence
// number and timestamp), and the timestamp advances by each frame's duration.
class LocalSampleTrack : public NamedTrack {
 public:
  static Result<std::shared_ptr<LocalSampleTrack>> Create(CodecCapability codec, std::string id,
                                                          std::string stream_id);

  Status Bind(const TrackBinding& binding) override;
  void Unbind(const TrackBinding& binding) override;

  Status WriteSample(std::span<const uint8_t> frame, std::chrono::microseconds duration);

 private:
  struct Bound {
    TrackBinding binding;
    std::unique_ptr<RtpPacketizer> packetizer;
  };
  LocalSampleTrack(CodecCapability codec, MediaKind kind, std::string id, std::string stream_id)
      : NamedTrack(std::move(codec), kind, std::move(id), std::move(stream_id)) {}

  // Held for a whole WriteSample and for Bind/Unbind: the packetizers' state is written
  // under it. The writers below never call back into the track.
  std::mutex mu_;
  std::vector<Bound> bound_;
};

// The payloader a codec's frames are cut with: Opus whole, H.264 by RFC 6184 with a
// 1188-byte payload limit. Other codecs have none.
Result<std::unique_ptr<Payloader>> PayloaderFor(const CodecCapability& codec);

}  // namespace orvy::rtc
