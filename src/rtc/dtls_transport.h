// DtlsTransport: DTLS 1.2 (OpenSSL 3) over a datagram link, to agree on SRTP keys
// (RFC 5764). Our certificate is a fresh self-signed ECDSA P-256 one; the peer's must
// match the fingerprint of the offer, or the handshake fails: without that check anyone
// on the path could take the media over. The role comes from "a=setup".
//
// We offer SRTP_AES128_CM_SHA1_80, then _32 (see srtp_session.h for why not GCM).
// Retransmissions start after 250 ms and double up to 4 s; OpenSSL gives up after 12.
//
// Threads: the SSL object lives on the GlibLoop thread: HandleDatagram must be called
// there; Start and Close may be called from any thread. `on_keys` runs on the loop
// thread inside HandleDatagram, before any later datagram is handled; `on_state` is
// queued on the loop, never run inside a call of ours. No handler starts after Close
// returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/dtls_bio.h"
#include "rtc/dtls_certificate.h"
#include "rtc/glib_loop.h"
#include "rtc/srtp_session.h"

namespace orvy::rtc {

enum class DtlsRole { client, server };  // "a=setup:active" is the client
enum class DtlsState { fresh, connecting, connected, closed, failed };
std::string_view DtlsStateName(DtlsState state);

struct DtlsKeys {
  SrtpProfile profile;
  std::vector<uint8_t> material;  // kSrtpKeyingMaterial bytes, RFC 5764 layout
  DtlsRole role;
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  struct Handlers {
    // Sends one datagram to the peer (loop thread).
    std::function<void(std::span<const uint8_t> datagram)> send;
    // Takes the keys; an error fails the transport.
    std::function<Status(const DtlsKeys& keys)> on_keys;
    // With the reason for "failed".
    std::function<void(DtlsState state, const std::optional<Error>& reason)> on_state;
  };

  // Makes the certificate; nothing is sent before Start.
  static Result<std::shared_ptr<DtlsTransport>> Create(std::shared_ptr<GlibLoop> loop, Handlers handlers);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Our certificate's SHA-256 fingerprint, "AB:CD:…".
  const std::string& local_fingerprint() const { return certificate_.sha256_fingerprint(); }

  // Begins the handshake: a client sends its hello, a server takes the datagrams that
  // came early and waits. A fingerprint that cannot be checked fails the transport.
  Status Start(DtlsRole role, const Fingerprint& expected);
  // One DTLS record datagram from the peer. Loop thread only.
  void HandleDatagram(std::span<const uint8_t> datagram);

  DtlsState state() const { return state_.load(); }
  // Sends close_notify when a handshake began. Idempotent; no handler call.
  void Close();

 private:
  DtlsTransport(std::shared_ptr<GlibLoop> loop, Handlers handlers, DtlsCertificate certificate);

  // Loop thread only.
  Status Setup(DtlsRole role);
  void Drive();
  void AfterHandshake();
  void ReadRecords();
  void ArmTimer();
  void OnTimer();
  void Fail(Error reason);
  void SetState(DtlsState state, std::optional<Error> reason = std::nullopt);
  Error SslError(std::string_view what);
  static int VerifyThunk(X509_STORE_CTX* store, void* self);

  const std::shared_ptr<GlibLoop> loop_;
  const Handlers handlers_;
  const DtlsCertificate certificate_;

  // Loop thread only.
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  DatagramBioState bio_;
  std::optional<DtlsRole> role_;
  Fingerprint expected_;
  std::optional<Error> verify_error_;
  std::vector<std::vector<uint8_t>> early_;  // datagrams before Start
  bool handshake_done_ = false;
  bool closed_ = false;
  std::unique_ptr<LoopTimer> timer_;

  std::atomic<DtlsState> state_{DtlsState::fresh};
};

}  // namespace orvy::rtc
