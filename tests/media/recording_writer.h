// A microphone track bound to a writer that keeps every RTP packet written to it, for the
// tests of what the microphone sender and the capture chain send.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "rtc/track_local.h"

namespace orvy::media::testing {

struct Sent {
  rtc::RtpHeader header;
  std::vector<uint8_t> payload;
};

// Called on the sending thread alone.
class RecordingWriter : public rtc::RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    sent.push_back({header, {payload.begin(), payload.end()}});
    if (fail) return Error("link down");
    return payload.size();
  }
  std::vector<Sent> sent;
  bool fail = false;
};

// The call's microphone track ("audio/opus", 48000 Hz, 2 channels) bound to `writer`.
inline std::shared_ptr<rtc::LocalRtpTrack> MicTrackTo(std::shared_ptr<RecordingWriter> writer) {
  auto track = *rtc::LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "mic");
  rtc::TrackBinding binding;
  binding.id = "m0";
  binding.ssrc = 0x1234;
  binding.codec.codec.payload_type = 111;
  binding.writer = std::move(writer);
  if (!track->Bind(binding).ok()) return nullptr;
  return track;
}

}  // namespace orvy::media::testing
