// A media server stand-in for the peer connection tests: our own DTLS-SRTP transport on
// 127.0.0.1 with a handmade offer, so a test can send and receive plain RTP and RTCP on
// the far side of a real connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtc/dtls_srtp_transport.h"
#include "rtc/loopback.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_packet.h"
#include "rtc/sdp.h"
#include "rtc/sdp_answer.h"

namespace orvy::rtc::test {

inline constexpr uint8_t kTwccId = 3;
inline constexpr uint8_t kMidId = 4;

struct OfferSection {
  MediaKind kind = MediaKind::audio;
  Direction direction = Direction::sendrecv;  // the server's
  std::vector<uint32_t> ssrcs = {};           // the server's streams here (with a=ssrc)
  uint32_t rtx_ssrc = 0;                      // FID partner of ssrcs[0]
  std::string msid_stream = {}, msid_track = {};
  bool parity = false;                        // offer the parity codec too
};

class FakeServer {
 public:
  explicit FakeServer(std::shared_ptr<GlibLoop> loop, std::shared_ptr<DatagramTap> tap = nullptr);
  ~FakeServer() { transport_->Close(); }

  std::string Offer(const std::vector<OfferSection>& sections, int version = 1) const;
  // Takes our answer: starts the transport (the server controls ICE and is the DTLS
  // server, as our answer is active).
  void Answer(const std::string& sdp);
  void AddCandidate(const std::string& candidate) { (void)transport_->AddRemoteCandidate(candidate); }
  bool Connected() const { return transport_->dtls_state() == DtlsState::connected; }

  Status SendRtp(const RtpPacket& p);
  Status SendRtcp(const std::vector<RtcpPacket>& batch);

  std::vector<RtpPacket> Received() const;  // parsed, in arrival order
  std::vector<RtcpPacket> ReceivedRtcp() const;


 private:
  std::shared_ptr<DtlsSrtpTransport> transport_;
  Recorder<std::vector<uint8_t>> rtp_, rtcp_;
};

// An RTP packet of the server's: version 2, with the transport-wide number when given.
// Drops the first inbound RTP datagram of an SSRC with a sequence number (the RTP header
// travels in the clear under SRTP), so a test can lose one chosen packet.
class DropOnce : public DatagramTap {
 public:
  void Arm(uint32_t ssrc, uint16_t seq) {
    std::lock_guard lock(mu_);
    ssrc_ = ssrc;
    seq_ = seq;
    armed_ = true;
  }
  Verdict Judge(Way way, std::span<const uint8_t> d) override {
    std::lock_guard lock(mu_);
    if (!armed_ || way != Way::inbound || d.size() < 12 || (d[0] & 0xC0) != 0x80 || (d[1] >= 192 && d[1] <= 223)) {
      return {};
    }
    if (uint16_t(d[2] << 8 | d[3]) != seq_ || uint32_t(d[8] << 24 | d[9] << 16 | d[10] << 8 | d[11]) != ssrc_) return {};
    armed_ = false;
    return {.drop = true};
  }

 private:
  std::mutex mu_;  // guards everything below
  bool armed_ = false;
  uint32_t ssrc_ = 0;
  uint16_t seq_ = 0;
};

RtpPacket ServerPacket(uint32_t ssrc, uint8_t pt, uint16_t seq, uint32_t ts, std::vector<uint8_t> payload,
                       std::optional<uint16_t> twcc = std::nullopt);

}  // namespace orvy::rtc::test
