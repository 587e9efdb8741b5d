// DtlsSrtpTransport: the secure media transport of one peer connection, three layers
// stacked: IceTransport (datagrams) -> DtlsTransport (keys) -> SRTP sessions (media).
// Datagrams are told apart by their first byte (dtls_srtp_demux.h).
//
// It takes what the remote description says as plain values (ICE credentials, ice-lite,
// candidate strings, the DTLS role from "a=setup", the expected fingerprint) and gives
// what the answer needs (our ICE credentials, host candidates, SHA-256 fingerprint).
// A DTLS client starts its handshake once ICE connects; a server waits for the hello.
//
// Threads: handlers run on the GlibLoop thread with no lock of ours held; state and
// candidate handlers are queued there, media handlers run as each datagram arrives (in
// arrival order). SendRtp/SendRtcp protect and send on the caller's thread. Close is
// idempotent and safe from any thread, handlers included; once any call of it returns,
// no handler runs (when called from a handler: once that handler returns), a second
// call included, so its caller may free what the handlers use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/dtls_transport.h"
#include "rtc/glib_loop.h"
#include "rtc/ice_transport.h"
#include "rtc/srtp_session.h"

namespace orvy::rtc {

// What the remote description says about the transport.
struct RemoteTransport {
  IceParameters ice;
  bool ice_lite = false;
  DtlsRole role = DtlsRole::client;  // ours: "a=setup:active" in the answer is client
  Fingerprint fingerprint;
};

class DtlsSrtpTransport : public std::enable_shared_from_this<DtlsSrtpTransport> {
 public:
  struct Handlers {
    std::function<void(const std::string& candidate)> on_candidate;  // "" at the end
    std::function<void(IceState state)> on_ice_state;
    std::function<void(DtlsState state, const std::optional<Error>& reason)> on_dtls_state;
    // Decrypted packets: one RTP packet, or one (compound) RTCP packet.
    std::function<void(std::span<const uint8_t> packet)> on_rtp;
    std::function<void(std::span<const uint8_t> packet)> on_rtcp;
  };

  // Gathers the host candidates and makes the certificate.
  static Result<std::shared_ptr<DtlsSrtpTransport>> Create(std::shared_ptr<GlibLoop> loop,
                                                           IceTransport::Options ice, Handlers handlers);
  ~DtlsSrtpTransport();
  DtlsSrtpTransport(const DtlsSrtpTransport&) = delete;
  DtlsSrtpTransport& operator=(const DtlsSrtpTransport&) = delete;

  const IceParameters& local_ice() const { return ice_->local_parameters(); }
  const std::vector<std::string>& local_candidates() const { return ice_->local_candidates(); }
  const std::string& local_fingerprint() const { return dtls_->local_fingerprint(); }  // sha-256

  // The remote description. Again with the same values (a re-offer): nothing changes;
  // other values are refused.
  Status Start(const RemoteTransport& remote);
  Status AddRemoteCandidate(std::string_view candidate) { return ice_->AddRemoteCandidate(candidate); }
  void BeginTrickle() { ice_->BeginTrickle(); }

  // Protects and sends one RTP packet or one (compound) RTCP packet.
  Status SendRtp(std::span<const uint8_t> packet);
  Status SendRtcp(std::span<const uint8_t> packet);

  // Media datagrams by fate, since the transport was made.
  struct Counts {
    uint64_t rtp_in = 0, rtcp_in = 0;
    uint64_t before_keys = 0;  // dropped: no keys yet
    uint64_t refused = 0;      // dropped: replayed, forged, damaged or too large
  };
  Counts counts() const;

  IceState ice_state() const { return ice_->state(); }
  DtlsState dtls_state() const { return dtls_->state(); }
  std::optional<SrtpProfile> srtp_profile() const;

  void Close();

 private:
  explicit DtlsSrtpTransport(std::shared_ptr<GlibLoop> loop, Handlers handlers);
  Status Init(IceTransport::Options ice);
  void OnIceState(IceState state);
  Status OnKeys(const DtlsKeys& keys);
  void OnDatagram(std::span<const uint8_t> datagram);
  void StartDtls();
  Status Send(bool rtcp, std::span<const uint8_t> packet);

  const std::shared_ptr<GlibLoop> loop_;
  const Handlers handlers_;
  std::shared_ptr<IceTransport> ice_;    // fixed by Create
  std::shared_ptr<DtlsTransport> dtls_;  // fixed by Create

  // Loop thread only.
  std::optional<RemoteTransport> remote_;
  bool dtls_started_ = false;
  std::unique_ptr<SrtpSession> inbound_;

  // Guards outbound_ and profile_. A leaf lock; the session has its own lock inside.
  mutable std::mutex mu_;
  std::shared_ptr<SrtpSession> outbound_;
  std::optional<SrtpProfile> profile_;

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> rtp_in_{0}, rtcp_in_{0}, before_keys_{0}, refused_{0};
};

}  // namespace orvy::rtc
