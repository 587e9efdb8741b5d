// Sends the H.264 access units of one share layer or of the camera as RTP on its own
// protected track: every unit gets the stream's colour description and the no-reordering
// promise, is measured, and (unless the layer is off or waits for an IDR) is sealed end to
// end, stamped from the shared 90 kHz clock, cut into payloads of at most 1188 bytes and
// protected with parity when the peer took the parity codec and there is loss to cover.
//
// Locks: mu_ guards every field below it. Order: the engine's lock, then mu_, then the
// RTP clock's, the track's and the FrameCrypt's (all leaves). The track's writers run
// under mu_: the packets of one sender leave in order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "internal/fec/encoder.h"
#include "internal/h264/sps.h"
#include "media/base/clock.h"
#include "media/sealing/frame_crypt.h"
#include "media/video/frame_meter.h"
#include "media/video/protected_track.h"
#include "media/video/rtp_clock.h"
#include "rtc/h264_payloader.h"

namespace orvy::media {

struct SentTotals {
  int64_t bytes = 0;   // access units sent, before sealing
  int64_t frames = 0;  // fresh ones among them
};

class VideoSender {
 public:
  static constexpr size_t kPayloadLimit = 1188;
  static constexpr double kKeyLossCap = 0.05;
  static constexpr Duration kKeyParityWindow = std::chrono::seconds(2);

  // A new track; a new clock with a random base when none is given; a random first
  // sequence number.
  static Result<std::shared_ptr<VideoSender>> Create(std::string track_id, std::string stream_id,
                                                     std::shared_ptr<RtpClock> clock,
                                                     std::shared_ptr<FrameCrypt> crypt);
  VideoSender(std::shared_ptr<ProtectedTrack> track, std::shared_ptr<RtpClock> clock,
              std::shared_ptr<FrameCrypt> crypt, uint16_t first_sequence);

  // Sends one access unit captured at `at`; answers the rewritten unit whether or not it
  // was sent (the preview shows it).
  std::vector<uint8_t> Write(std::span<const uint8_t> access_unit, TimePoint at, bool fresh);

  // Turning a paused sender on waits for the next IDR before anything goes out.
  void SetSending(bool on);
  bool Sending() const;
  // Parity loss levels; the key frames' is capped at 5 %.
  void SetLoss(double loss, double key_loss);
  // Answers whether it differs from the one before (the caller then asks for a key frame).
  bool SetColour(std::optional<h264::Colour> colour);
  void ForgetSize();

  MeterReading Measured(TimePoint now);
  SentTotals SentSoFar() const;
  // The extra parity of key frames over the last 2 s, in bits per second.
  int64_t KeyParityRate(TimePoint now);

  const std::shared_ptr<ProtectedTrack>& track() const { return track_; }

 private:
  struct KeyParity {
    TimePoint at;
    size_t bytes = 0;
  };

  void SendParityLocked(uint32_t timestamp, double parity_loss, TimePoint at);
  rtc::RtpHeader NextHeaderLocked(uint32_t timestamp, bool marker);

  const std::shared_ptr<ProtectedTrack> track_;
  const std::shared_ptr<RtpClock> clock_;
  const std::shared_ptr<FrameCrypt> crypt_;

  mutable std::mutex mu_;
  std::optional<h264::Colour> colour_;
  rtc::H264Payloader payloader_{kPayloadLimit};
  uint16_t next_seq_;
  uint32_t last_ts_ = 0;
  bool any_sent_ = false;
  FrameMeter meter_;
  bool paused_ = false;
  bool wait_key_ = false;
  SentTotals out_;
  fec::Encoder parity_;
  TimePoint group_start_{};
  double loss_ = 0;
  double key_loss_ = 0;
  std::deque<KeyParity> key_parity_;
};

// The share of a track's budget kept for parity at a loss level: Count(16, loss) / 16
// when its single binding has a parity payload type, else 0.
double ParityReserve(const ProtectedTrack& track, double loss);

}  // namespace orvy::media
