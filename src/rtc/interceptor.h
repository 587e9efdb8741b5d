// The processing chain of a peer connection ("interceptors"): small steps that sit
// between the tracks and the transport, each with one job (stamping transport-wide
// numbers, resending what a NACK asks for, sending reports, counting what arrives).
//
// A step binds the streams it cares about and wraps the next step's writer or reader:
//   send:    track -> step N -> … -> step 1 -> transport   (step 1 innermost)
//   receive: transport -> step 1 -> … -> step N -> track  (pushed at arrival)
// Received RTP and RTCP are pushed through the chain on the transport's thread as each
// datagram arrives, so the steps see everything even when no one reads the track. The
// send path runs on the thread that writes the track. Steps with periodic work (reports,
// NACKs, feedback) say how often; the chain's timer thread calls Tick with the time.
//
// Steps are shared by every stream of one connection and lock their own state; they
// never call the next step, the RTCP writer or anything outside with their lock held.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "rtc/media_registry.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_packet.h"

namespace orvy::rtc {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// Per-packet values that steps hand to each other. Empty means none.
using Attributes = std::unordered_map<std::string, std::any>;

struct HeaderExtension {
  std::string uri;
  uint8_t id = 0;
};

// What the chain knows of one stream (one SSRC) when it binds it.
struct StreamInfo {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::string mime_type;  // "audio/opus", "video/H264"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::vector<RtcpFeedback> feedback;                // as negotiated
  std::vector<HeaderExtension> header_extensions;    // as negotiated

  // The negotiated id of the extension with this URI, 0 when there is none.
  uint8_t ExtensionId(std::string_view uri) const;
  bool HasFeedback(std::string_view type, std::string_view parameter = "") const;
};

// One step of the send path: writes a packet and answers the bytes written. `header`
// may be changed by the steps below (the transport-wide stamper writes into it).
class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  virtual Result<size_t> Write(RtpHeader& header, std::span<const uint8_t> payload, const Attributes& attrs) = 0;
};

// One step of the receive path of one stream.
class RtpReader {
 public:
  virtual ~RtpReader() = default;
  virtual void Read(const RtpPacket& packet, SteadyTime arrival) = 0;
};

// Received RTCP, one datagram's packets at a time.
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  virtual void Read(std::span<const RtcpPacket> batch, SteadyTime arrival) = 0;
};

// Sends RTCP of our own (reports, NACKs, feedback) as one datagram.
class RtcpWriter {
 public:
  virtual ~RtcpWriter() = default;
  virtual Status Write(std::span<const RtcpPacket> batch) = 0;
};

class Interceptor : public std::enable_shared_from_this<Interceptor> {
 public:
  virtual ~Interceptor() = default;

  // The writer for our own RTCP; given once, before any stream is bound.
  virtual void BindRtcpWriter(std::shared_ptr<RtcpWriter> writer) { (void)writer; }
  // Wraps the reader that received RTCP goes on to.
  virtual std::shared_ptr<RtcpReader> BindRtcpReader(std::shared_ptr<RtcpReader> next) { return next; }
  virtual std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) {
    (void)info;
    return next;
  }
  virtual void UnbindLocalStream(const StreamInfo& info) { (void)info; }
  virtual std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RtpReader> next) {
    (void)info;
    return next;
  }
  virtual void UnbindRemoteStream(const StreamInfo& info) { (void)info; }

  // How often Tick wants to run; zero: never.
  virtual std::chrono::milliseconds period() const { return std::chrono::milliseconds(0); }
  virtual void Tick(SteadyTime now) { (void)now; }
  // Whether its ticks have anything to do now (a step that watches streams has nothing
  // before one is bound): the chain's timer does not wake for a step that has nothing, and
  // looks again when a stream is bound. Called on the timer thread.
  virtual bool Ticking() { return true; }
  // When its next tick is due, given the time its period gives (`scheduled`): a step that
  // mostly does its work on the packets' own path puts the timer off, so that the timer's
  // thread does not wake for nothing. Called on the timer thread.
  virtual SteadyTime NextTick(SteadyTime scheduled) { return scheduled; }

  // Ends the step with its connection. Called once.
  virtual Status Close() { return Ok(); }
};

// The clocks a chain reads: monotonic time for intervals and arrivals, and NTP time for
// sender reports and round trips. Tests pass their own.
struct ChainClock {
  std::function<SteadyTime()> now;     // default: steady_clock
  std::function<uint64_t()> ntp_now;   // default: NtpNow()
  SteadyTime Now() const { return now ? now() : SteadyClock::now(); }
  uint64_t NtpNow() const;
};

// What a factory learns about the connection it builds a step for.
struct ChainContext {
  const void* connection = nullptr;  // identity of the peer connection
  uint32_t sender_ssrc = 0;          // the SSRC our RTCP is sent from
  ChainClock clock;
};

using InterceptorFactory = std::function<Result<std::shared_ptr<Interceptor>>(const ChainContext& context)>;

// Readers and writers of steps that only look at what passes: each packet is shown to
// `see`, then handed on unchanged. Steps give a callback that holds them weakly (WeakSelf),
// so a reader or writer that a track keeps after the close does not keep its step alive.
class WatchingRtpReader final : public RtpReader {
 public:
  using See = std::function<void(const RtpPacket& packet, SteadyTime arrival)>;
  WatchingRtpReader(See see, std::shared_ptr<RtpReader> next) : see_(std::move(see)), next_(std::move(next)) {}
  void Read(const RtpPacket& packet, SteadyTime arrival) override {
    see_(packet, arrival);
    next_->Read(packet, arrival);
  }

 private:
  const See see_;
  const std::shared_ptr<RtpReader> next_;
};

class WatchingRtcpReader final : public RtcpReader {
 public:
  using See = std::function<void(std::span<const RtcpPacket> batch, SteadyTime arrival)>;
  WatchingRtcpReader(See see, std::shared_ptr<RtcpReader> next) : see_(std::move(see)), next_(std::move(next)) {}
  void Read(std::span<const RtcpPacket> batch, SteadyTime arrival) override {
    see_(batch, arrival);
    next_->Read(batch, arrival);
  }

 private:
  const See see_;
  const std::shared_ptr<RtcpReader> next_;
};

class WatchingRtpWriter final : public RtpWriter {
 public:
  using See = std::function<void(const RtpHeader& header, std::span<const uint8_t> payload)>;
  WatchingRtpWriter(See see, std::shared_ptr<RtpWriter> next) : see_(std::move(see)), next_(std::move(next)) {}
  Result<size_t> Write(RtpHeader& header, std::span<const uint8_t> payload, const Attributes& attrs) override {
    see_(header, payload);
    return next_->Write(header, payload, attrs);
  }

 private:
  const See see_;
  const std::shared_ptr<RtpWriter> next_;
};

// A step's weak pointer to itself, as its own type.
template <class Step>
std::weak_ptr<Step> WeakSelf(Step* step) {
  return std::static_pointer_cast<Step>(step->shared_from_this());
}

// Sends each packet as an RTCP datagram of its own (reports and feedback); errors are
// dropped: the next period sends afresh.
void WriteEach(RtcpWriter& writer, std::span<const RtcpPacket> packets);

template <class Step, class... Args>
Result<std::shared_ptr<Interceptor>> MakeStep(Args&&... args) {
  return std::shared_ptr<Interceptor>(std::make_shared<Step>(std::forward<Args>(args)...));
}

}  // namespace orvy::rtc
