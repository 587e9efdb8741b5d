/*
 * Agrees on SRTP keys with the peer by running an OpenSSL DTLS 1.2 handshake whose datagrams come
 * and go through a custom BIO instead of a socket. Start builds the SSL object and replays what
 * came early. After that HandleDatagram feeds Drive until the handshake completes, and ReadRecords
 * from then on. AfterHandshake hands the keys over before the connected state is announced, and
 * Fail ends the transport on an error. All SSL work stays on the loop thread, so those fields need
 * no lock; only state_ is atomic, for readers on other threads.
 */
#include "rtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "common/log.h"
#include "common/text.h"

namespace orvy::rtc {

namespace {

// In order of preference. AfterHandshake maps exactly these two ids, so a profile added here needs
// a branch there, or the handshake ends in "unexpected SRTP profile".
constexpr const char* kSrtpProfiles = "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32";
// The ECDSA suites fit our own certificate; the RSA ones let us, as client, accept a server whose
// certificate holds an RSA key.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
// Below common path MTUs with room for IP, UDP and TURN framing.
constexpr long kMtu = 1200;
// Retransmission timer: quicker than RFC 6347's 1 s start (a call waits on it), with
// the same doubling; at most 4 s between tries.
constexpr unsigned kFirstTimeoutUs = 250'000;
constexpr unsigned kMaxTimeoutUs = 4'000'000;
// Datagrams that may come before Start (a fast client's hello); more is noise.
constexpr size_t kMaxEarly = 16;

// OpenSSL passes 0 for the first wait, then the previous one: 250 ms, 500 ms, 1 s, 2 s, 4 s, and 4
// s from there on.
unsigned int RetransmitTimer(SSL*, unsigned int previous_us) {
  if (previous_us == 0) return kFirstTimeoutUs;
  return std::min(previous_us * 2, kMaxTimeoutUs);
}

}  // namespace

std::string_view DtlsStateName(DtlsState state) {
  switch (state) {
    case DtlsState::fresh: return "new";
    case DtlsState::connecting: return "connecting";
    case DtlsState::connected: return "connected";
    case DtlsState::closed: return "closed";
    case DtlsState::failed: return "failed";
  }
  return "unknown";
}

// The timer takes its context from loop_, not from the parameter, which has been moved from by
// then; loop_ must therefore stay declared before timer_.
DtlsTransport::DtlsTransport(std::shared_ptr<GlibLoop> loop, Handlers handlers, DtlsCertificate certificate)
    : loop_(std::move(loop)), handlers_(std::move(handlers)), certificate_(std::move(certificate)),
      timer_(std::make_unique<LoopTimer>(loop_->context())) {}

// The object has to be owned by a shared_ptr, because SetState calls weak_from_this.
Result<std::shared_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<GlibLoop> loop, Handlers handlers) {
  auto certificate = DtlsCertificate::Generate();
  if (!certificate.ok()) return certificate.error();
  return std::shared_ptr<DtlsTransport>(
      new DtlsTransport(std::move(loop), std::move(handlers), std::move(*certificate)));
}

// Close cancels the timer, whose callback holds a plain this, before the SSL object it would use
// is freed.
DtlsTransport::~DtlsTransport() {
  Close();
  if (ssl_) SSL_free(ssl_);  // frees the BIO too
  if (ctx_) SSL_CTX_free(ctx_);
}

Status DtlsTransport::Start(DtlsRole role, const Fingerprint& expected) {
  // Stands if the loop drops the function unrun, and also if Close came first.
  Status result = Error("DTLS: closed");
  loop_->RunSync([&] {
    if (closed_) return;
    // role_ doubles as the mark that Start has run. It is set before anything can fail, so a
    // failed first try also fixes the values.
    if (role_) {
      bool same = *role_ == role && expected_.algorithm == expected.algorithm && expected_.value == expected.value;
      result = same ? Ok() : Status(Error("DTLS: the role and fingerprint cannot change"));
      return;
    }
    role_ = role;
    expected_ = expected;
    if (Status usable = CheckFingerprint(expected); !usable.ok()) {
      result = Wrap("DTLS", usable.error());
      Fail(result.error());
      return;
    }
    if (Status made = Setup(role); !made.ok()) {
      result = made;
      Fail(made.error());
      return;
    }
    result = Ok();
    // Queued before Drive, so that a failure in the first flight is reported after "connecting",
    // not before it.
    SetState(DtlsState::connecting);
    // Nothing has arrived for this call to read: it makes the client write its hello. A server has
    // nothing to send until it gets one.
    if (role == DtlsRole::client) {
      Drive();
    }
    std::vector<std::vector<uint8_t>> early;
    // ssl_ is set by now, so HandleDatagram processes these in arrival order instead of putting
    // them back into early_.
    early.swap(early_);
    for (const auto& datagram : early) HandleDatagram(datagram);
  });
  return result;
}

// On an error, whatever was already made stays in ctx_ and ssl_ for the destructor to free.
Status DtlsTransport::Setup(DtlsRole role) {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (ctx_ == nullptr) return SslError("DTLS setup");
  bool ok = SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx_, certificate_.certificate()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_, certificate_.key()) == 1 &&
            SSL_CTX_set_cipher_list(ctx_, kCiphers) == 1 &&
            SSL_CTX_set1_groups_list(ctx_, "X25519:P-256:P-384") == 1 &&
            SSL_CTX_set_tlsext_use_srtp(ctx_, kSrtpProfiles) == 0;  // 0 is success here
  if (!ok) return SslError("DTLS setup");
  // Both sides present certificates; ours are self-signed, so the chain means nothing
  // and the fingerprint check replaces the whole verification.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // OpenSSL calls this in place of its own chain check. It reads expected_, which Start sets
  // before the handshake begins.
  SSL_CTX_set_cert_verify_callback(ctx_, VerifyThunk, this);
  // NO_QUERY_MTU keeps OpenSSL from asking the BIO for a size, so the value given to SSL_set_mtu
  // below holds.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(ctx_, 1);

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return SslError("DTLS setup");
  bio_.send = [this](std::span<const uint8_t> datagram) {
    if (handlers_.send) handlers_.send(datagram);
  };
  BIO* bio = NewDatagramBio(&bio_);
  if (bio == nullptr) return SslError("DTLS setup");
  // With the same BIO for reading and writing, SSL_set_bio takes over a single reference, so
  // SSL_free releases it just once.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_timer_cb(ssl_, RetransmitTimer);
  if (role == DtlsRole::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return Ok();
}

void DtlsTransport::HandleDatagram(std::span<const uint8_t> datagram) {
  DtlsState now = state_.load();
  if (closed_ || now == DtlsState::failed || now == DtlsState::closed) return;
  if (ssl_ == nullptr) {
    if (early_.size() < kMaxEarly) early_.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  // A view of the caller's bytes, good for this call only; it is cleared at the end so that a
  // later timer run cannot read a buffer that is gone.
  bio_.incoming = datagram;
  if (!handshake_done_) {
    Drive();
  } else {
    ReadRecords();
  }
  bio_.incoming = {};
}

void DtlsTransport::Drive() {
  // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
  // could turn a plain "want read" into a failure.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshake_done_ = true;
    timer_->Cancel();
    AfterHandshake();
    // The datagram that completed the handshake may hold further records. The state is tested
    // because AfterHandshake can fail.
    if (state_.load() == DtlsState::connected) ReadRecords();
    return;
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ArmTimer();
    return;
  }
  Fail(SslError("DTLS handshake"));
}

void DtlsTransport::AfterHandshake() {
  // The callback checked the certificate; check once more that there was one to check.
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (peer == nullptr) return Fail(Error("DTLS handshake: the peer sent no certificate"));
  if (Status match = MatchFingerprint(peer, expected_); !match.ok()) {
    return Fail(Wrap("DTLS handshake", match.error()));
  }
  const SRTP_PROTECTION_PROFILE* chosen = SSL_get_selected_srtp_profile(ssl_);
  if (chosen == nullptr) return Fail(Error("DTLS handshake: no SRTP profile agreed"));
  SrtpProfile profile;
  if (chosen->id == SRTP_AES128_CM_SHA1_80) {
    profile = SrtpProfile::aes128_cm_sha1_80;
  } else if (chosen->id == SRTP_AES128_CM_SHA1_32) {
    profile = SrtpProfile::aes128_cm_sha1_32;
  } else {
    return Fail(Error(Sprintf("DTLS handshake: unexpected SRTP profile %lu", chosen->id)));
  }
  // The material covers both directions; the role tells the taker which half is ours.
  DtlsKeys keys{profile, std::vector<uint8_t>(kSrtpKeyingMaterial), *role_};
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  // The label's length leaves out the terminating NUL: sizeof gives 20, the label has 19
  // characters.
  if (SSL_export_keying_material(ssl_, keys.material.data(), keys.material.size(), kLabel, sizeof kLabel - 1,
                                 nullptr, 0, 0) != 1) {
    return Fail(SslError("DTLS keying material"));
  }
  if (handlers_.on_keys) {
    // Runs before "connected" is set, so whoever sees that state can count on the keys having been
    // taken.
    if (Status taken = handlers_.on_keys(keys); !taken.ok()) return Fail(taken.error());
  }
  SetState(DtlsState::connected);
}

void DtlsTransport::ReadRecords() {
  uint8_t buffer[2048];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) continue;  // no data channels here: application data is dropped
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      timer_->Cancel();
      SetState(DtlsState::closed);  // the peer's close_notify
      break;
    }
    Fail(SslError("DTLS"));
    break;
  }
  // A peer that missed our last flight repeats its own, and reading that can leave a timeout
  // pending. With none pending, ArmTimer just cancels.
  if (state_.load() == DtlsState::connected) ArmTimer();
}

void DtlsTransport::ArmTimer() {
  timeval tv{};
  if (ssl_ == nullptr || closed_ || DTLSv1_get_timeout(ssl_, &tv) != 1) {
    timer_->Cancel();
    return;
  }
  // Rounded up to whole milliseconds: 249,001 us becomes 250 ms. Rounded down, the timer would
  // fire before OpenSSL considers the timeout due.
  auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  timer_->Schedule(ms, [this] { OnTimer(); });
}

void DtlsTransport::OnTimer() {
  if (closed_ || ssl_ == nullptr) return;
  DtlsState now = state_.load();
  if (now == DtlsState::failed || now == DtlsState::closed) return;
  ERR_clear_error();
  // Resends the last flight if its time has come; a negative result means that failed or the tries
  // are used up. ArmTimer then picks up the longer interval.
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    Fail(SslError("DTLS handshake"));
    return;
  }
  ArmTimer();
}

void DtlsTransport::Fail(Error reason) {
  DtlsState now = state_.load();
  // The first final state wins: a later error neither replaces the reason nor turns a close by the
  // peer into a failure.
  if (now == DtlsState::failed || now == DtlsState::closed) return;
  timer_->Cancel();
  Logf("media: %s", reason.text().c_str());
  SetState(DtlsState::failed, std::move(reason));
}

void DtlsTransport::SetState(DtlsState state, std::optional<Error> reason) {
  state_.store(state);
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  // The handler gets the captured state, so quick changes are each reported in order even when
  // state_ has moved on. closed_ is tested when the task runs, which silences those still queued
  // at Close.
  loop_->Post([weak, state, reason = std::move(reason)] {
    auto self = weak.lock();
    if (self && !self->closed_ && self->handlers_.on_state) self->handlers_.on_state(state, reason);
  });
}

Error DtlsTransport::SslError(std::string_view what) {
  // A fingerprint mismatch is the real cause; OpenSSL's queue would give only a general
  // certificate error.
  if (verify_error_) return Wrap(what, *verify_error_);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Error(std::string(what) + ": " + (reason ? reason : "failed"));
}

int DtlsTransport::VerifyThunk(X509_STORE_CTX* store, void* data) {
  auto* self = static_cast<DtlsTransport*>(data);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  Status match = cert ? MatchFingerprint(cert, self->expected_) : Status(Error("the peer sent no certificate"));
  if (match.ok()) return 1;
  self->verify_error_ = match.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

void DtlsTransport::Close() {
  loop_->RunSync([this] {
    if (closed_) return;
    closed_ = true;
    timer_->Cancel();
    // Only a completed handshake that is still connected gets a close_notify; after the peer's own
    // close or a failure nothing is sent.
    if (ssl_ && handshake_done_ && state_.load() == DtlsState::connected) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // close_notify
    }
    // Stored directly, not through SetState, so no handler is queued.
    state_.store(DtlsState::closed);
  });
}

}  // namespace orvy::rtc
