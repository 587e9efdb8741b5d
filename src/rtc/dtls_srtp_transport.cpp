/*
 * Joins ICE, DTLS and SRTP into one media path. ICE hands datagrams to OnDatagram, which passes
 * DTLS to the handshake and decrypts RTP and RTCP for the handlers; Send encrypts packets and
 * gives them to ICE. Start supplies the remote parameters, the handshake follows, and OnKeys
 * installs the sessions both directions wait for. The outbound session is shared with senders
 * under mu_, while the inbound one is left to the loop.
 */
#include "rtc/dtls_srtp_transport.h"

#include <cstring>

#include "common/text.h"
#include "rtc/dtls_srtp_demux.h"

namespace orvy::rtc {

namespace {

// The largest packet we protect or accept: a full Ethernet payload.
constexpr size_t kMaxDtlsPacket = 1500;

}  // namespace

DtlsSrtpTransport::DtlsSrtpTransport(std::shared_ptr<GlibLoop> loop, Handlers handlers)
    : loop_(std::move(loop)), handlers_(std::move(handlers)) {}

Result<std::shared_ptr<DtlsSrtpTransport>> DtlsSrtpTransport::Create(std::shared_ptr<GlibLoop> loop,
                                                                     IceTransport::Options ice, Handlers handlers) {
  // The keys' sessions are made on the loop; what is slow in making them happens here.
  ORVY_TRY(PrepareSrtp());
  // Init calls weak_from_this, which yields an empty pointer until a shared_ptr owns the object,
  // so this work cannot move into the constructor.
  std::shared_ptr<DtlsSrtpTransport> self(new DtlsSrtpTransport(std::move(loop), std::move(handlers)));
  if (Status made = self->Init(std::move(ice)); !made.ok()) return made.error();
  return self;
}

Status DtlsSrtpTransport::Init(IceTransport::Options ice_options) {
  // The handlers hold weak pointers because this object owns dtls_ and ice_; strong ones would
  // form a cycle and it would never be destroyed.
  std::weak_ptr<DtlsSrtpTransport> weak = weak_from_this();
  auto dtls = DtlsTransport::Create(
      loop_, DtlsTransport::Handlers{
                 .send =
                     [weak](std::span<const uint8_t> datagram) {
                       // ice_ is created after dtls_, but the handshake starts only in StartDtls,
                       // which needs the remote_ that Start sets once Init is done.
                       if (auto self = weak.lock()) (void)self->ice_->Send(datagram);
                     },
                 .on_keys =
                     [weak](const DtlsKeys& keys) -> Status {
                       auto self = weak.lock();
                       return self ? self->OnKeys(keys) : Status(Error("transport: closed"));
                     },
                 .on_state =
                     [weak](DtlsState state, const std::optional<Error>& reason) {
                       auto self = weak.lock();
                       // Close sets closed_ before it closes DTLS and ICE, so the states they
                       // report while closing do not reach the owner's handlers.
                       if (self && !self->closed_ && self->handlers_.on_dtls_state) {
                         self->handlers_.on_dtls_state(state, reason);
                       }
                     },
             });
  if (!dtls.ok()) return dtls.error();
  dtls_ = std::move(*dtls);

  auto ice = IceTransport::Create(
      loop_, std::move(ice_options),
      IceTransport::Handlers{
          .on_candidate =
              [weak](const std::string& candidate) {
                auto self = weak.lock();
                if (self && !self->closed_ && self->handlers_.on_candidate) self->handlers_.on_candidate(candidate);
              },
          .on_state =
              [weak](IceState state) {
                if (auto self = weak.lock()) self->OnIceState(state);
              },
          .on_datagram =
              [weak](std::span<const uint8_t> datagram) {
                if (auto self = weak.lock()) self->OnDatagram(datagram);
              },
      });
  if (!ice.ok()) {
    dtls_->Close();
    return ice.error();
  }
  ice_ = std::move(*ice);
  return Ok();
}

DtlsSrtpTransport::~DtlsSrtpTransport() { Close(); }

// The body runs on the loop while the caller waits, which keeps remote_ and dtls_started_ in step
// with the ICE callbacks. Repeating the same parameters succeeds and changes nothing; different
// ones are refused.
Status DtlsSrtpTransport::Start(const RemoteTransport& remote) {
  Status result = Error("transport: closed");
  loop_->RunSync([&] {
    if (closed_) return;
    if (remote_) {
      bool same = remote_->ice == remote.ice && remote_->ice_lite == remote.ice_lite && remote_->role == remote.role &&
                  remote_->fingerprint.algorithm == remote.fingerprint.algorithm &&
                  remote_->fingerprint.value == remote.fingerprint.value;
      result = same ? Ok() : Status(Error("transport: the remote ICE and DTLS parameters cannot change"));
      return;
    }
    if (Status set = ice_->SetRemote(remote.ice, remote.ice_lite); !set.ok()) {
      // remote_ is still unset here, so a later call can try again.
      result = set;
      return;
    }
    // This must come before StartDtls, which does nothing while remote_ is empty.
    remote_ = remote;
    result = Ok();
    // A server must be ready for a hello that overtakes our view of ICE; a client
    // speaks first, once there is a path.
    if (remote.role == DtlsRole::server || ice_->state() == IceState::connected) StartDtls();
  });
  return result;
}

// Start and OnIceState both call this, since the remote parameters and the ICE path can arrive in
// either order. The flag keeps the handshake to one run, even when ICE drops and connects again.
void DtlsSrtpTransport::StartDtls() {
  if (dtls_started_ || !remote_) return;
  dtls_started_ = true;
  // A refused fingerprint fails the DTLS transport, which reports it.
  (void)dtls_->Start(remote_->role, remote_->fingerprint);
}

void DtlsSrtpTransport::OnIceState(IceState state) {
  if (closed_) return;
  if (state == IceState::connected) StartDtls();
  if (handlers_.on_ice_state) handlers_.on_ice_state(state);
}

// The role tells which half of the key material is ours. Both sessions are made before either is
// stored, so a failure installs neither, and the error goes back to the DTLS transport.
Status DtlsSrtpTransport::OnKeys(const DtlsKeys& keys) {
  auto split = SrtpKeysFromMaterial(keys.profile, keys.material, keys.role == DtlsRole::client);
  if (!split.ok()) return split.error();
  auto in = SrtpSession::Create(SrtpSession::Direction::inbound, keys.profile, split->remote);
  if (!in.ok()) return in.error();
  auto out = SrtpSession::Create(SrtpSession::Direction::outbound, keys.profile, split->local);
  if (!out.ok()) return out.error();
  inbound_ = std::move(*in);
  // Send reads outbound_ on the caller's thread, so it needs the lock; inbound_ is used in
  // OnDatagram and released on the loop.
  std::lock_guard lock(mu_);
  outbound_ = std::move(*out);
  profile_ = keys.profile;
  return Ok();
}

void DtlsSrtpTransport::OnDatagram(std::span<const uint8_t> datagram) {
  if (closed_) return;
  DatagramKind kind = ClassifyDatagram(datagram);
  if (kind == DatagramKind::dtls) {
    dtls_->HandleDatagram(datagram);
    return;
  }
  // STUN, ZRTP, TURN channel data and unknown datagrams are ignored without being counted.
  if (kind != DatagramKind::rtp && kind != DatagramKind::rtcp) return;
  // Media before our keys (the peer finished its handshake first) cannot be read.
  if (!inbound_) {
    ++before_keys_;
    return;
  }
  // Replays, forgeries and damage are dropped as the network would drop them.
  if (datagram.size() > kMaxDtlsPacket + kSrtpTrailerRoom) {
    ++refused_;
    return;
  }
  // Unprotecting works in place and the datagram is const, hence the copy.
  uint8_t buffer[kMaxDtlsPacket + kSrtpTrailerRoom];
  std::memcpy(buffer, datagram.data(), datagram.size());
  bool rtcp = kind == DatagramKind::rtcp;
  auto plain = rtcp ? inbound_->UnprotectRtcp(buffer, datagram.size())
                    : inbound_->UnprotectRtp(buffer, datagram.size());
  if (!plain.ok()) {
    ++refused_;
    return;
  }
  ++(rtcp ? rtcp_in_ : rtp_in_);
  const auto& handler = rtcp ? handlers_.on_rtcp : handlers_.on_rtp;
  // The span points into this stack frame, so a handler that needs the packet later must copy it.
  if (handler) handler({buffer, *plain});
}

// A packet of 1500 bytes passes and one of 1501 is refused; the extra room in the buffer is for
// what SRTP appends in place.
Status DtlsSrtpTransport::Send(bool rtcp, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxDtlsPacket) return Error(Sprintf("srtp: a packet of %zu bytes is too large", packet.size()));
  std::shared_ptr<SrtpSession> out;
  {
    std::lock_guard lock(mu_);
    // The copied shared_ptr keeps the session alive if Close resets outbound_ meanwhile, and lets
    // encryption run without holding the lock.
    out = outbound_;
  }
  if (!out) return Error("srtp: not connected");
  uint8_t buffer[kMaxDtlsPacket + kSrtpTrailerRoom];
  std::memcpy(buffer, packet.data(), packet.size());
  auto sealed = rtcp ? out->ProtectRtcp(buffer, packet.size()) : out->ProtectRtp(buffer, packet.size());
  if (!sealed.ok()) return sealed.error();
  return ice_->Send({buffer, *sealed});
}

Status DtlsSrtpTransport::SendRtp(std::span<const uint8_t> packet) { return Send(false, packet); }
Status DtlsSrtpTransport::SendRtcp(std::span<const uint8_t> packet) { return Send(true, packet); }

// The counters are loaded one after another, so under traffic they need not all belong to the same
// instant.
DtlsSrtpTransport::Counts DtlsSrtpTransport::counts() const {
  return {rtp_in_.load(), rtcp_in_.load(), before_keys_.load(), refused_.load()};
}

std::optional<SrtpProfile> DtlsSrtpTransport::srtp_profile() const {
  std::lock_guard lock(mu_);
  return profile_;
}

void DtlsSrtpTransport::Close() {
  // The exchange lets exactly one call do the closing, including the one the destructor makes
  // after an explicit Close.
  if (closed_.exchange(true)) {
    // Another call is closing, perhaps from a handler on the loop: this one too returns
    // only once no handler runs, so that its caller may let go of what handlers use.
    loop_->RunSync([] {});
    return;
  }
  // close_notify goes out over ICE before ICE closes.
  if (dtls_) dtls_->Close();
  // Either pointer may be null, because the destructor also runs after Init has failed.
  if (ice_) ice_->Close();
  {
    std::lock_guard lock(mu_);
    // From here on a new Send finds no session and reports "not connected".
    outbound_.reset();
  }
  // Releasing on the loop keeps the session from vanishing under an OnDatagram in progress there;
  // waiting for it also makes capturing `this` valid.
  loop_->RunSync([this] { inbound_.reset(); });
}

}  // namespace orvy::rtc
