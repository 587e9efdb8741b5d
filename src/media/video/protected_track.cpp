/*
 * Sends media through the wrapped RTP track and parity through a list of bindings kept here. Bind
 * and Unbind keep the two in step, and WriteParity addresses a copy of the header to each binding
 * that negotiated parity.
 */
#include "media/video/protected_track.h"

#include "internal/fec/rate.h"

namespace orvy::media {

Result<std::shared_ptr<ProtectedTrack>> ProtectedTrack::Create(std::string track_id, std::string stream_id) {
  rtc::CodecCapability h264{"video/H264", 90000, 0,
                            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
  auto rtp = rtc::LocalRtpTrack::Create(std::move(h264), std::move(track_id), std::move(stream_id));
  if (!rtp.ok()) return rtp.error();
  return std::shared_ptr<ProtectedTrack>(new ProtectedTrack(std::move(*rtp)));
}

Status ProtectedTrack::Bind(const rtc::TrackBinding& binding) {
  // The RTP track goes first, so a binding it refuses is never recorded for parity.
  ORVY_TRY(rtp_->Bind(binding));
  ParityBind bind{binding.id, binding.ssrc, binding.codec.codec.payload_type, 0, binding.writer};
  for (const rtc::NegotiatedCodec& c : binding.codecs) {
    if (fec::IsParity(c.mime_type)) {
      bind.parity_type = c.codec.payload_type;
      break;
    }
  }
  std::lock_guard lock(mu_);
  binds_.push_back(std::move(bind));
  return Ok();
}

void ProtectedTrack::Unbind(const rtc::TrackBinding& binding) {
  {
    std::lock_guard lock(mu_);
    // Taken off the list before the RTP track unbinds, so a parity write that starts afterwards no
    // longer reaches this binding.
    std::erase_if(binds_, [&](const ParityBind& b) { return b.id == binding.id; });
  }
  rtp_->Unbind(binding);
}

std::pair<uint8_t, uint8_t> ProtectedTrack::ParityTypes() const {
  std::lock_guard lock(mu_);
  // Payload types are negotiated per binding, so with several there may be no single pair to
  // report.
  if (binds_.size() != 1) return {0, 0};
  return {binds_[0].media_type, binds_[0].parity_type};
}

Status ProtectedTrack::WriteRtp(const rtc::RtpHeader& header, std::span<const uint8_t> payload) {
  return rtp_->WriteRtp(header, payload);
}

Status ProtectedTrack::WriteParity(std::span<const uint8_t> payload, const rtc::RtpHeader& header) {
  std::vector<ParityBind> binds;
  {
    std::lock_guard lock(mu_);
    // The copy shares ownership of the writers, keeping them alive if Unbind runs during the loop.
    binds = binds_;
  }
  Status result = Ok();
  for (const ParityBind& b : binds) {
    if (b.parity_type == 0) continue;
    rtc::RtpHeader h = header;
    h.ssrc = b.ssrc;
    h.payload_type = b.parity_type;
    auto written = b.writer->Write(h, payload, {});
    // Keeps the first error and goes on, so one failing writer does not cost the other bindings
    // their parity.
    if (!written.ok() && result.ok()) result = written.error();
  }
  return result;
}

}  // namespace orvy::media
