// What a peer connection shows of its m-lines: one transceiver per audio or video m-line
// of the offer, in m-line order, each with a receiver (and its current remote track) and,
// once a local track is added to it, a sender.
//
// Remote tracks and senders are read by the application's threads: ReadRtp and ReadRtcp
// wait, and end with an end-of-stream error when the track ends (the server reassigns
// its m-line, or the connection closes). The transport's thread never waits on them:
// their queues are bounded and drop what does not fit. A reader cheap enough to run on the
// transport's thread takes the packets there instead (Receive, feed.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "rtc/feed.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_packet.h"
#include "rtc/sdp_answer.h"
#include "rtc/track_local.h"

namespace orvy::rtc {

// The text of the error a read ends with when its track or sender is over.
inline constexpr std::string_view kEndOfStream = "end of stream";
bool IsEndOfStream(const Error& error);
// The text of the error of a read that ran out of time.
inline constexpr std::string_view kReadTimeout = "read timed out";

class TrackRemote {
 public:
  static constexpr size_t kQueue = 1024;

  TrackRemote(std::string id, std::string stream_id, MediaKind kind, uint32_t ssrc, NegotiatedCodec codec,
              size_t queue = kQueue);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  MediaKind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }
  // The codec of the stream's first packet.
  const NegotiatedCodec& codec() const { return codec_; }
  uint8_t payload_type() const { return codec_.codec.payload_type; }

  // The next packet in arrival order (every payload type of the SSRC), or the end.
  Result<RtpPacket> ReadRtp(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Instead of reading: each packet, in arrival order, on the transport's thread; `ended`
  // when the track ends. Called in the connection's track handler (Feed::Receive).
  void Receive(std::function<void(const RtpPacket&)> receive, std::function<void()> ended) {
    feed_.Receive(std::move(receive), std::move(ended));
  }
  bool ended() const { return feed_.ended(); }
  uint64_t dropped() const { return feed_.dropped(); }

  // The connection's side.
  void Deliver(const RtpPacket& packet) { feed_.Push(packet); }
  void End() { feed_.End(); }

 private:
  const std::string id_, stream_id_;
  const MediaKind kind_;
  const uint32_t ssrc_;
  const NegotiatedCodec codec_;
  Feed<RtpPacket> feed_;
};

class RtpSender {
 public:
  static constexpr size_t kQueue = 256;

  RtpSender(std::shared_ptr<TrackLocal> track, uint32_t ssrc);

  const std::shared_ptr<TrackLocal>& track() const { return track_; }
  uint32_t ssrc() const { return ssrc_; }

  // The next batch of received RTCP packets about this sender's stream, or the end.
  Result<std::vector<RtcpPacket>> ReadRtcp(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Instead of reading: each batch on the transport's thread; `ended` when the sender ends.
  void Receive(std::function<void(const std::vector<RtcpPacket>&)> receive, std::function<void()> ended) {
    feed_.Receive(std::move(receive), std::move(ended));
  }

  // The connection's side.
  void Deliver(std::vector<RtcpPacket> batch) { feed_.Push(std::move(batch)); }
  void End() { feed_.End(); }

 private:
  const std::shared_ptr<TrackLocal> track_;
  const uint32_t ssrc_;
  Feed<std::vector<RtcpPacket>> feed_{kQueue};
};

class RtpReceiver {
 public:
  explicit RtpReceiver(MediaKind kind) : kind_(kind) {}

  MediaKind kind() const { return kind_; }
  // The current remote track; null before the first packet and after it ended.
  std::shared_ptr<TrackRemote> track() const;
  // The m-line's negotiated codecs (the parity codec among them when agreed).
  std::vector<NegotiatedCodec> codecs() const;

  // The connection's side.
  void SetTrack(std::shared_ptr<TrackRemote> track);
  void SetCodecs(std::vector<NegotiatedCodec> codecs);

 private:
  const MediaKind kind_;
  mutable std::mutex mu_;  // guards track_ and codecs_
  std::shared_ptr<TrackRemote> track_;
  std::vector<NegotiatedCodec> codecs_;
};

class RtpTransceiver {
 public:
  RtpTransceiver(size_t index, std::string mid, MediaKind kind)
      : index_(index), mid_(std::move(mid)), kind_(kind), receiver_(std::make_shared<RtpReceiver>(kind)) {}

  size_t index() const { return index_; }  // the m-line
  const std::string& mid() const { return mid_; }
  MediaKind kind() const { return kind_; }
  const std::shared_ptr<RtpReceiver>& receiver() const { return receiver_; }
  std::shared_ptr<RtpSender> sender() const;
  // Our direction as last answered ("inactive" before the first answer).
  Direction direction() const;

  // The connection's side.
  void SetSender(std::shared_ptr<RtpSender> sender);
  void SetDirection(Direction d);

 private:
  const size_t index_;
  const std::string mid_;
  const MediaKind kind_;
  const std::shared_ptr<RtpReceiver> receiver_;
  mutable std::mutex mu_;  // guards sender_ and direction_
  std::shared_ptr<RtpSender> sender_;
  Direction direction_ = Direction::inactive;
};

}  // namespace orvy::rtc
