// The local track of one video sender: an RTP track of H.264 at 90 kHz that also knows,
// per binding, the payload type the peer gave the parity codec, so the sender can send
// parity packets in the same SSRC and sequence space as the media.
//
// Lock: mu_ guards binds_; a leaf. Writers are called without it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "rtc/track_local.h"

namespace orvy::media {

class ProtectedTrack final : public rtc::TrackLocal {
 public:
  static Result<std::shared_ptr<ProtectedTrack>> Create(std::string track_id, std::string stream_id);

  const std::string& id() const override { return rtp_->id(); }
  const std::string& stream_id() const override { return rtp_->stream_id(); }
  rtc::MediaKind kind() const override { return rtp_->kind(); }
  const rtc::CodecCapability& codec() const override { return rtp_->codec(); }
  Status Bind(const rtc::TrackBinding& binding) override;
  void Unbind(const rtc::TrackBinding& binding) override;

  // (media, parity) payload types of the only binding; (0, 0) unless exactly one binding
  // exists. Parity 0: the peer did not take the parity codec.
  std::pair<uint8_t, uint8_t> ParityTypes() const;

  // A media packet on every binding (SSRC and payload type per binding).
  Status WriteRtp(const rtc::RtpHeader& header, std::span<const uint8_t> payload);
  // A parity packet on every binding that has a parity payload type.
  Status WriteParity(std::span<const uint8_t> payload, const rtc::RtpHeader& header);

 private:
  struct ParityBind {
    std::string id;
    uint32_t ssrc = 0;
    uint8_t media_type = 0;
    uint8_t parity_type = 0;  // 0: none negotiated
    std::shared_ptr<rtc::RtpWriter> writer;
  };

  explicit ProtectedTrack(std::shared_ptr<rtc::LocalRtpTrack> rtp) : rtp_(std::move(rtp)) {}

  const std::shared_ptr<rtc::LocalRtpTrack> rtp_;

  mutable std::mutex mu_;
  std::vector<ParityBind> binds_;
};

}  // namespace orvy::media
