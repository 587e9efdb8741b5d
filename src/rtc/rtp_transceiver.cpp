/*
 * Implements the blocking reads of tracks and senders and the locked accessors of receivers and
 * transceivers. A read pops from the object's feed and turns the outcome into an item, a timeout
 * error or an end-of-stream error. The members that change over a connection's life are read and
 * written under the object's mutex, and getters return copies that stay usable after the lock is
 * released.
 */
#include "rtc/rtp_transceiver.h"

namespace orvy::rtc {

// Compares the error's text, so an end-of-stream error that has been wrapped with more text no
// longer matches.
bool IsEndOfStream(const Error& error) { return error.text() == kEndOfStream; }

TrackRemote::TrackRemote(std::string id, std::string stream_id, MediaKind kind, uint32_t ssrc, NegotiatedCodec codec,
                         size_t queue)
    : id_(std::move(id)),
      stream_id_(std::move(stream_id)),
      kind_(kind),
      ssrc_(ssrc),
      codec_(std::move(codec)),
      feed_(queue) {}

Result<RtpPacket> TrackRemote::ReadRtp(std::optional<std::chrono::milliseconds> timeout) {
  RtpPacket packet;
  switch (feed_.Pop(packet, timeout)) {
    case BlockingQueue<RtpPacket>::Outcome::item: return packet;
    case BlockingQueue<RtpPacket>::Outcome::timeout: return Error(std::string(kReadTimeout));
    // Leaves the switch for the end-of-stream error below, which also gives the function a return
    // on its last path.
    case BlockingQueue<RtpPacket>::Outcome::closed: break;
  }
  return Error(std::string(kEndOfStream));
}

RtpSender::RtpSender(std::shared_ptr<TrackLocal> track, uint32_t ssrc) : track_(std::move(track)), ssrc_(ssrc) {}

// Works like TrackRemote::ReadRtp, but one item is a whole batch of packets.
Result<std::vector<RtcpPacket>> RtpSender::ReadRtcp(std::optional<std::chrono::milliseconds> timeout) {
  std::vector<RtcpPacket> batch;
  switch (feed_.Pop(batch, timeout)) {
    case BlockingQueue<std::vector<RtcpPacket>>::Outcome::item: return batch;
    case BlockingQueue<std::vector<RtcpPacket>>::Outcome::timeout: return Error(std::string(kReadTimeout));
    case BlockingQueue<std::vector<RtcpPacket>>::Outcome::closed: break;
  }
  return Error(std::string(kEndOfStream));
}

// The returned shared_ptr keeps the track alive for the caller even if SetTrack replaces it
// meanwhile.
std::shared_ptr<TrackRemote> RtpReceiver::track() const {
  std::lock_guard lock(mu_);
  return track_;
}

std::vector<NegotiatedCodec> RtpReceiver::codecs() const {
  std::lock_guard lock(mu_);
  return codecs_;
}

void RtpReceiver::SetTrack(std::shared_ptr<TrackRemote> track) {
  std::lock_guard lock(mu_);
  track_ = std::move(track);
}

void RtpReceiver::SetCodecs(std::vector<NegotiatedCodec> codecs) {
  std::lock_guard lock(mu_);
  codecs_ = std::move(codecs);
}

std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  std::lock_guard lock(mu_);
  return sender_;
}

Direction RtpTransceiver::direction() const {
  std::lock_guard lock(mu_);
  return direction_;
}

void RtpTransceiver::SetSender(std::shared_ptr<RtpSender> sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

void RtpTransceiver::SetDirection(Direction d) {
  std::lock_guard lock(mu_);
  direction_ = d;
}

}  // namespace orvy::rtc
