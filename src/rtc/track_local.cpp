/*
 * Fans one local track out to every connection it is bound to. LocalRtpTrack takes finished RTP
 * packets and rewrites the header for each binding; LocalSampleTrack takes whole frames and
 * packetizes them separately for each binding. CodecFits tells whether a negotiated codec can
 * carry a track, and PayloaderFor picks how frames are cut up. Bindings are added and removed by
 * id under the track's mutex, and one failing writer does not keep the others from being served.
 */
#include "rtc/track_local.h"

#include <algorithm>
#include <random>

#include "common/text.h"
#include "rtc/h264_payloader.h"

namespace orvy::rtc {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as much of `b` as `a` is
  // long.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// The share's payload limit: room for the SRTP trailer and header extensions under a
// 1280-byte path.
constexpr size_t kVideoPayloadLimit = 1188;

// One generator serves all threads; mt19937 changes its state on each draw, hence the lock.
uint32_t Random32() {
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mu);
  return random();
}

}  // namespace

// Only the part up to the slash is looked at, so "video/anything" has a kind even if no payloader
// exists for it.
Result<MediaKind> KindOfMime(std::string_view mime_type) {
  std::string lower = ToLower(mime_type);
  if (lower.starts_with("audio/")) return MediaKind::audio;
  if (lower.starts_with("video/")) return MediaKind::video;
  return Error("rtc: " + Quote(mime_type) + " names no media kind");
}

bool CodecFits(const CodecCapability& track, const NegotiatedCodec& negotiated) {
  if (!EqualFold(track.mime_type, negotiated.mime_type)) return false;
  if (track.clock_rate != negotiated.codec.clock_rate) return false;
  // A channel count of 0 means not stated and matches any count; 1 against 2 does not fit.
  if (ToLower(track.mime_type).starts_with("audio/") && track.channels != 0 &&
      negotiated.codec.channels != 0 && track.channels != negotiated.codec.channels) {
    return false;
  }
  if (EqualFold(track.mime_type, "video/H264")) {
    auto mode = [](std::string_view fmtp) {
      std::string m = FmtpValue(fmtp, "packetization-mode");
      // An absent packetization-mode means 0 in H.264's RTP format, so an fmtp without it fits one
      // that says 0 but not one that says 1. The modes allow different packet types, so they
      // cannot be mixed.
      return m.empty() ? std::string("0") : m;
    };
    if (mode(track.fmtp) != mode(negotiated.codec.fmtp)) return false;
  }
  return true;
}

Result<std::unique_ptr<Payloader>> PayloaderFor(const CodecCapability& codec) {
  if (EqualFold(codec.mime_type, "audio/opus")) return std::unique_ptr<Payloader>(new OpusPayloader);
  if (EqualFold(codec.mime_type, "video/H264")) return std::unique_ptr<Payloader>(new H264Payloader(kVideoPayloadLimit));
  return Error("rtc: no payloader for " + Quote(codec.mime_type));
}

Result<std::shared_ptr<LocalRtpTrack>> LocalRtpTrack::Create(CodecCapability codec, std::string id,
                                                             std::string stream_id) {
  auto kind = KindOfMime(codec.mime_type);
  if (!kind.ok()) return kind.error();
  return std::shared_ptr<LocalRtpTrack>(new LocalRtpTrack(std::move(codec), *kind, std::move(id), std::move(stream_id)));
}

Status LocalRtpTrack::Bind(const TrackBinding& binding) {
  std::lock_guard lock(mu_);
  // The list is replaced, never edited: WriteRtp may be walking the old one without the lock, and
  // its shared pointer keeps that one alive.
  auto next = std::make_shared<std::vector<TrackBinding>>(*bindings_);
  next->push_back(binding);
  bindings_ = std::move(next);
  return Ok();
}

void LocalRtpTrack::Unbind(const TrackBinding& binding) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<TrackBinding>>(*bindings_);
  // An unknown id changes nothing. A WriteRtp that has already taken the old list may still write
  // once to the removed binding.
  std::erase_if(*next, [&](const TrackBinding& b) { return b.id == binding.id; });
  bindings_ = std::move(next);
}

std::vector<TrackBinding> LocalRtpTrack::bindings() const {
  std::lock_guard lock(mu_);
  return *bindings_;
}

Status LocalRtpTrack::WriteRtp(const RtpHeader& header, std::span<const uint8_t> payload) {
  std::shared_ptr<const std::vector<TrackBinding>> bound;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under the lock, so a slow writer does not hold up Bind or Unbind.
    bound = bindings_;
  }
  Status result = Ok();
  for (const TrackBinding& b : *bound) {
    // A fresh copy per binding, as SSRC and payload type differ by connection. Sequence number and
    // timestamp pass through as the caller set them.
    RtpHeader h = header;
    h.ssrc = b.ssrc;
    h.payload_type = b.codec.codec.payload_type;
    auto written = b.writer->Write(h, payload, {});
    // The first error is kept for the caller while the remaining bindings still get the packet.
    if (!written.ok() && result.ok()) result = written.error();
  }
  return result;
}

Result<std::shared_ptr<LocalSampleTrack>> LocalSampleTrack::Create(CodecCapability codec, std::string id,
                                                                   std::string stream_id) {
  auto kind = KindOfMime(codec.mime_type);
  if (!kind.ok()) return kind.error();
  // This payloader is made only to be dropped: a codec with a valid kind but no payloader fails
  // here rather than at the first Bind.
  if (auto payloader = PayloaderFor(codec); !payloader.ok()) return payloader.error();
  return std::shared_ptr<LocalSampleTrack>(
      new LocalSampleTrack(std::move(codec), *kind, std::move(id), std::move(stream_id)));
}

Status LocalSampleTrack::Bind(const TrackBinding& binding) {
  // Each binding gets its own payloader, made before the lock so that a failure leaves the list
  // untouched.
  auto payloader = PayloaderFor(codec());
  if (!payloader.ok()) return payloader.error();
  std::lock_guard lock(mu_);
  // The packetizer is given the binding's SSRC and payload type, and starts at a random sequence
  // number and timestamp, as RTP advises.
  bound_.push_back({binding, std::make_unique<RtpPacketizer>(std::move(*payloader), binding.ssrc,
                                                             binding.codec.codec.payload_type, uint16_t(Random32()),
                                                             Random32())});
  return Ok();
}

void LocalSampleTrack::Unbind(const TrackBinding& binding) {
  std::lock_guard lock(mu_);
  // The packetizer goes with its binding, so binding again starts a new random sequence.
  std::erase_if(bound_, [&](const Bound& b) { return b.binding.id == binding.id; });
}

Status LocalSampleTrack::WriteSample(std::span<const uint8_t> frame, std::chrono::microseconds duration) {
  // Held for the whole frame, unlike in WriteRtp, because packetizing advances state kept in
  // `bound_`. Bind and Unbind wait meanwhile, and a writer must not call back into this track.
  std::lock_guard lock(mu_);
  Status result = Ok();
  // Worked out once, as all bindings share the track's clock rate.
  uint32_t ticks = DurationTicks(duration.count(), codec().clock_rate);
  for (Bound& b : bound_) {
    b.packetizer->Packetize(frame, ticks, [&](RtpHeader& header, std::span<const uint8_t> payload) {
      // The header goes out as it comes, with no rewriting: the packetizer was built for this
      // binding.
      auto written = b.binding.writer->Write(header, payload, {});
      if (!written.ok() && result.ok()) result = written.error();
    });
  }
  return result;
}

}  // namespace orvy::rtc
