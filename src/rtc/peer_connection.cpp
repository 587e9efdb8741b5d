/*
 * Runs one media connection: it answers offers, binds local tracks to outgoing streams and turns
 * incoming datagrams into remote tracks. Negotiation goes through SetRemoteDescription,
 * CreateAnswer and SetLocalDescription, and only the last puts the answer in force and starts the
 * transport. Incoming RTP gets a receive chain on a stream's first packet, ending in TrackSink or
 * RtxSink; outgoing packets leave the interceptor chain through RtpOut and RtcpOut. `mu_` guards
 * the shared state, methods ending in Locked expect it held, and the application's handlers are
 * called after it is released.
 */
#include "rtc/peer_connection.h"

#include <algorithm>
#include <random>

#include "common/log.h"
#include "common/text.h"
#include "rtc/fingerprint.h"
#include "rtc/sender_reports.h"

namespace orvy::rtc {
namespace {

// The generator is shared by all connections and is not thread-safe by itself, hence the static
// mutex.
uint64_t Random64() {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mu);
  return random();
}

// The largest RTP or RTCP packet we hand to the transport.
constexpr size_t kMaxPacket = 1500;
// How far back a remote stream's arrivals are remembered (as far as NACKs reach).
constexpr size_t kArrivalLog = 2048;

StreamInfo InfoFor(uint32_t ssrc, const NegotiatedCodec& codec, const NegotiatedMedia& media) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = codec.codec.payload_type;
  info.mime_type = codec.mime_type;
  info.clock_rate = codec.codec.clock_rate;
  info.channels = codec.codec.channels;
  info.feedback = codec.codec.feedback;
  for (const SdpExtmap& e : media.extensions) info.header_extensions.push_back({e.uri, uint8_t(e.id)});
  return info;
}

// An m-line without a known kind does not count as receiving, so callers may dereference `kind`
// after this test.
bool Receiving(const NegotiatedMedia& m) { return !m.rejected && m.kind && Receives(m.direction); }

// Whether one of the m-line's codecs has this payload type (its RTX one, with `rtx`).
bool HasPayloadType(const NegotiatedMedia& m, uint8_t pt, bool rtx) {
  return std::any_of(m.codecs.begin(), m.codecs.end(), [&](const NegotiatedCodec& c) {
    // A codec without retransmission has an empty `rtx_payload_type`, which compares unequal to
    // every `pt`.
    return rtx ? c.rtx_payload_type == pt : c.codec.payload_type == pt;
  });
}

}  // namespace

// The end of a remote stream's receive chain: its track.
class PeerConnection::TrackSink final : public RtpReader {
 public:
  explicit TrackSink(std::shared_ptr<TrackRemote> track) : track_(std::move(track)) {}
  void Read(const RtpPacket& packet, SteadyTime) override { track_->Deliver(packet); }

 private:
  std::shared_ptr<TrackRemote> track_;
};

// The end of an RTX stream's receive chain: the packet it carries goes into the chain of
// the stream it repairs, as a late arrival of the original.
class PeerConnection::RtxSink final : public RtpReader {
 public:
  RtxSink(std::weak_ptr<PeerConnection> pc, uint32_t repairs, std::map<uint8_t, uint8_t> apt)
      : pc_(std::move(pc)), repairs_(repairs), apt_(std::move(apt)) {}
  void Read(const RtpPacket& packet, SteadyTime arrival) override {
    // Padding-only packets (bandwidth probes) carry nothing to repair.
    if (packet.payload.size() < 2) return;
    // The retransmission's payload type tells which codec the original had; one that was not
    // negotiated cannot be restored and is dropped.
    auto apt = apt_.find(packet.header.payload_type);
    if (apt == apt_.end()) return;
    auto pc = pc_.lock();
    if (!pc) return;
    RtpPacket original;
    original.header = packet.header;
    original.header.ssrc = repairs_;
    original.header.payload_type = apt->second;
    // The first two payload bytes are the original sequence number, high byte first: 0x12 0x34
    // gives 0x1234. The media payload starts after them.
    original.header.sequence_number = uint16_t(packet.payload[0] << 8 | packet.payload[1]);
    // The copied header still has the padding count of the retransmission, which does not apply to
    // the rebuilt packet.
    original.header.padding_size = 0;
    original.payload.assign(packet.payload.begin() + 2, packet.payload.end());
    pc->OnRepaired(repairs_, original, arrival);
  }

 private:
  std::weak_ptr<PeerConnection> pc_;
  uint32_t repairs_;
  std::map<uint8_t, uint8_t> apt_;
};

// The end of the RTCP receive chain. The connection owns that chain through `rtcp_in_`, so a
// strong pointer back would keep both alive for good.
class PeerConnection::RtcpSink final : public RtcpReader {
 public:
  explicit RtcpSink(std::weak_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}
  void Read(std::span<const RtcpPacket> batch, SteadyTime) override {
    if (auto pc = pc_.lock()) pc->DispatchRtcp(batch);
  }

 private:
  std::weak_ptr<PeerConnection> pc_;
};

// The bottom of the outgoing RTP chain. It holds the transport weakly, so a track or step that
// keeps a writer after the connection is gone gets an error instead of prolonging the transport's
// life.
class PeerConnection::RtpOut final : public RtpWriter {
 public:
  explicit RtpOut(std::weak_ptr<DtlsSrtpTransport> transport) : transport_(std::move(transport)) {}
  Result<size_t> Write(RtpHeader& header, std::span<const uint8_t> payload, const Attributes&) override {
    auto transport = transport_.lock();
    if (!transport) return Error("rtc: the connection is closed");
    uint8_t buffer[kMaxPacket];
    auto size = MarshalRtp(header, payload, buffer);
    if (!size.ok()) return size.error();
    if (Status sent = transport->SendRtp({buffer, *size}); !sent.ok()) return sent.error();
    // The size covers the whole marshalled packet, header included.
    return *size;
  }

 private:
  std::weak_ptr<DtlsSrtpTransport> transport_;
};

class PeerConnection::RtcpOut final : public RtcpWriter {
 public:
  explicit RtcpOut(std::weak_ptr<DtlsSrtpTransport> transport) : transport_(std::move(transport)) {}
  Status Write(std::span<const RtcpPacket> batch) override {
    auto transport = transport_.lock();
    if (!transport) return Error("rtc: the connection is closed");
    auto bytes = MarshalRtcp(batch);
    if (!bytes.ok()) return bytes.error();
    return transport->SendRtcp(*bytes);
  }

 private:
  std::weak_ptr<DtlsSrtpTransport> transport_;
};

// The shift clears the top two bits, so the number stays below 2^62 and is positive even when read
// as a signed 64-bit value.
PeerConnection::PeerConnection(Options options)
    : options_(std::move(options)), negotiator_(Random64() >> 2) {}

PeerConnection::~PeerConnection() { (void)Close(); }

// Construction has two phases because Init calls weak_from_this, which yields a usable pointer
// only once a shared_ptr owns the object. When Init fails halfway, Close copes with a transport or
// chain that was not created.
Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(Options options) {
  if (!options.loop) return Error("rtc: a connection needs a loop");
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(options)));
  if (Status made = pc->Init(); !made.ok()) {
    (void)pc->Close();
    return made.error();
  }
  return pc;
}

Status PeerConnection::Init() {
  // Setting the low bit rules out zero. The value also goes into `used_ssrcs_`, so that
  // NewSsrcLocked does not give it to a track.
  sender_ssrc_ = uint32_t(Random64()) | 1;
  used_ssrcs_.push_back(sender_ssrc_);
  cname_ = Sprintf("%016llx", static_cast<unsigned long long>(Random64()));

  // The connection owns the transport and the transport owns these handlers, so they hold the
  // connection weakly to avoid a cycle. An event that comes after the last owner has let go does
  // nothing.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  auto transport = DtlsSrtpTransport::Create(
      options_.loop, options_.ice,
      DtlsSrtpTransport::Handlers{
          .on_candidate =
              [weak](const std::string& candidate) {
                if (auto pc = weak.lock()) pc->OnCandidate(candidate);
              },
          .on_ice_state =
              [weak](IceState state) {
                if (auto pc = weak.lock()) pc->OnTransportState(state, std::nullopt, std::nullopt);
              },
          .on_dtls_state =
              [weak](DtlsState state, const std::optional<Error>& reason) {
                if (auto pc = weak.lock()) pc->OnTransportState(std::nullopt, state, reason);
              },
          .on_rtp =
              [weak](std::span<const uint8_t> packet) {
                if (auto pc = weak.lock()) pc->OnRtp(packet);
              },
          .on_rtcp =
              [weak](std::span<const uint8_t> packet) {
                if (auto pc = weak.lock()) pc->OnRtcp(packet);
              },
      });
  if (!transport.ok()) return transport.error();
  transport_ = std::move(*transport);

  ChainContext context{this, sender_ssrc_, options_.clock};
  auto chain = InterceptorChain::Build(options_.interceptors, context);
  if (!chain.ok()) return chain.error();
  chain_ = std::move(*chain);
  rtp_out_ = std::make_shared<RtpOut>(transport_);
  rtcp_out_ = std::make_shared<RtcpOut>(transport_);
  chain_->BindRtcpWriter(rtcp_out_);
  rtcp_in_ = chain_->BindRtcpReader(std::make_shared<RtcpSink>(weak));
  // Start comes last, when the steps already have their RTCP writer and the reader chain is
  // complete.
  chain_->Start();
  return Ok();
}

// Applies an offer to the transceivers: new m-lines get one, and streams whose m-line was
// reassigned or stopped are ended. Waiting senders are then offered the m-lines. Nothing is sent
// or bound until SetLocalDescription accepts the answer.
Status PeerConnection::SetRemoteDescription(std::string_view offer) {
  std::vector<std::shared_ptr<TrackRemote>> ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("rtc: the connection is closed");
    auto changes = negotiator_.SetRemoteOffer(offer);
    if (!changes.ok()) return changes.error();
    const SessionDescription& sdp = *negotiator_.remote_offer();
    for (const MediaChange& c : changes->media) {
      const MediaSection& m = sdp.media[c.index];
      auto kind = m.media_kind();
      auto existing = std::find_if(transceivers_.begin(), transceivers_.end(),
                                   [&](const auto& t) { return t->index() == c.index; });
      if (c.added && existing == transceivers_.end() && kind) {
        transceivers_.push_back(std::make_shared<RtpTransceiver>(c.index, m.mid, *kind));
      }
      // The server gave the m-line to another stream, or stopped sending on it: the
      // stream that was there is over.
      if (!c.added && (c.remote_ssrcs_changed || !Sends(m.direction))) EndRemoteLocked(c.index, ended);
    }
    // AssignPendingLocked takes the first transceiver that fits, so this order makes senders fill
    // m-lines from the top of the offer.
    std::sort(transceivers_.begin(), transceivers_.end(),
              [](const auto& a, const auto& b) { return a->index() < b->index(); });
    AssignPendingLocked();
    // An answer made for the previous offer can no longer be applied; CreateAnswer has to run
    // again.
    pending_answer_.reset();
  }
  for (const auto& t : ended) t->End();
  return Ok();
}

void PeerConnection::AssignPendingLocked() {
  const auto& offer = negotiator_.remote_offer();
  if (!offer) return;
  for (auto it = pending_senders_.begin(); it != pending_senders_.end();) {
    std::shared_ptr<RtpTransceiver> free;
    for (const auto& t : transceivers_) {
      const MediaSection& m = offer->media[t->index()];
      // A transceiver can send when the offer lets it receive from us.
      if (t->kind() == (*it)->track()->kind() && !t->sender() && m.port != 0 && Receives(m.direction)) {
        free = t;
        break;
      }
    }
    if (!free) {
      ++it;
      continue;
    }
    free->SetSender(*it);
    it = pending_senders_.erase(it);
  }
}

// The sender gets its SSRC at once, before any negotiation. Success does not mean that it has an
// m-line yet: it may wait in `pending_senders_`, and media flows only after SetLocalDescription
// has bound the track.
Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocal> track) {
  if (!track) return Error("rtc: no track");
  std::lock_guard lock(mu_);
  if (closed_) return Error("rtc: the connection is closed");
  for (const auto& t : transceivers_) {
    if (auto s = t->sender(); s && s->track() == track) return Error("rtc: the track is already added");
  }
  auto sender = std::make_shared<RtpSender>(track, NewSsrcLocked());
  pending_senders_.push_back(sender);
  AssignPendingLocked();
  return sender;
}

// Draws until the number is neither zero nor already used by this connection, and records it
// before returning, so two senders cannot share one. The caller holds `mu_`.
uint32_t PeerConnection::NewSsrcLocked() {
  for (;;) {
    uint32_t ssrc = uint32_t(Random64());
    if (ssrc == 0 || std::count(used_ssrcs_.begin(), used_ssrcs_.end(), ssrc)) continue;
    used_ssrcs_.push_back(ssrc);
    return ssrc;
  }
}

// Builds the answer from the current offer, the transport's credentials and the candidates
// gathered so far. The text is only remembered as pending; `answer_` keeps the previous answer
// until SetLocalDescription.
Result<std::string> PeerConnection::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (closed_) return Error("rtc: the connection is closed");
  const auto& offer = negotiator_.remote_offer();
  if (!offer) return Error("rtc: no offer to answer");
  LocalTransport local;
  local.ice_ufrag = transport_->local_ice().ufrag;
  local.ice_pwd = transport_->local_ice().pwd;
  auto digest = ParseFingerprint(transport_->local_fingerprint());
  if (!digest.ok()) return digest.error();
  local.fingerprint = Fingerprint{"sha-256", std::move(*digest)};
  local.cname = cname_;
  for (const std::string& c : transport_->local_candidates()) {
    // A candidate that does not parse is left out and does not fail the answer.
    if (auto parsed = IceCandidate::Parse(c); parsed.ok()) local.candidates.push_back(std::move(*parsed));
  }
  // There is one entry per m-line of the offer, and it stays empty where we have no sender, so the
  // negotiator can match tracks by index.
  std::vector<std::optional<LocalTrack>> tracks(offer->media.size());
  for (const auto& t : transceivers_) {
    auto sender = t->sender();
    if (!sender) continue;
    tracks[t->index()] = LocalTrack{sender->track()->kind(), sender->track()->stream_id(), sender->track()->id(),
                                    sender->ssrc()};
  }
  auto answer = negotiator_.CreateAnswer(options_.registry, local, tracks);
  if (!answer.ok()) return answer.error();
  pending_answer_ = answer->sdp.ToString();
  return *pending_answer_;
}

Status PeerConnection::SetLocalDescription(std::string_view text) {
  std::optional<RemoteTransport> start;
  std::vector<IceCandidate> offered;
  bool begin_trickle = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("rtc: the connection is closed");
    // The text must equal the pending answer exactly, since the negotiator's parsed answer is used
    // below in place of parsing this one. An edited answer is therefore refused.
    if (!pending_answer_ || *pending_answer_ != text) return Error("rtc: not the answer this connection made");
    const auto& answer = negotiator_.current_answer();
    answer_ = *answer;
    pending_answer_.reset();
    if (!answer_->remote_fingerprint) return Error("rtc: the offer accepts no media");
    RemoteTransport remote;
    remote.ice = {answer_->remote_ice_ufrag, answer_->remote_ice_pwd};
    remote.ice_lite = answer_->remote_ice_lite;
    // In SDP's setup attribute the active side opens the handshake, which makes it the DTLS
    // client.
    remote.role = answer_->dtls_role == SetupRole::active ? DtlsRole::client : DtlsRole::server;
    remote.fingerprint = *answer_->remote_fingerprint;
    start = remote;
    offered = answer_->remote_candidates;
    for (const auto& t : transceivers_) {
      const NegotiatedMedia& media = answer_->media[t->index()];
      t->SetDirection(media.direction);
      t->receiver()->SetCodecs(media.codecs);
      // An m-line is bound once; later answers leave the existing binding in place.
      if (Sends(media.direction) && !local_.count(t->index())) {
        // A track that cannot be bound does not fail the whole answer. It gets no entry in
        // `local_`, so the next SetLocalDescription tries it again.
        if (Status bound = BindLocalLocked(*t, media); !bound.ok()) {
          Logf("media: cannot bind the %s track: %s", std::string(MediaKindName(t->kind())).c_str(),
               bound.error().text().c_str());
        }
      }
    }
    // The flag is read and set under the lock, so only the first successful pass through here
    // begins trickling and renegotiations do not.
    begin_trickle = !trickling_;
    trickling_ = true;
  }
  // Outside the lock: the transport's handlers take it.
  if (Status started = transport_->Start(*start); !started.ok()) return started;
  // Candidates follow Start, and one that the transport refuses is skipped, since the others may
  // still connect.
  for (const IceCandidate& c : offered) (void)transport_->AddRemoteCandidate(c.ToString());
  if (begin_trickle) transport_->BeginTrickle();
  return Ok();
}

// Connects a sender's track to a writer chain that ends in RtpOut. The first negotiated codec that
// fits the track is chosen, so the order of the answer decides between several. A transceiver
// without a sender is not an error. The caller holds `mu_`, so the track's Bind must not call back
// into methods that take it.
Status PeerConnection::BindLocalLocked(RtpTransceiver& t, const NegotiatedMedia& media) {
  auto sender = t.sender();
  if (!sender) return Ok();
  const auto& track = sender->track();
  const NegotiatedCodec* chosen = nullptr;
  for (const NegotiatedCodec& c : media.codecs) {
    if (CodecFits(track->codec(), c)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return Error("no negotiated codec fits " + Quote(track->codec().mime_type));
  LocalStream local;
  local.info = InfoFor(sender->ssrc(), *chosen, media);
  local.track = track;
  local.binding.id = Sprintf("%s-%zu", media.mid.c_str(), t.index());
  local.binding.ssrc = sender->ssrc();
  local.binding.codec = *chosen;
  local.binding.codecs = media.codecs;
  local.binding.header_extensions = local.info.header_extensions;
  local.binding.writer = chain_->BindLocalStream(local.info, rtp_out_);
  if (Status bound = track->Bind(local.binding); !bound.ok()) {
    // The chain has already set up the stream at this point, so a failed Bind has to undo that
    // before returning.
    chain_->UnbindLocalStream(local.info);
    return bound;
  }
  local_[t.index()] = std::move(local);
  return Ok();
}

// Gives the answer in force, not one that CreateAnswer made and that is still pending; before the
// first applied answer the result is empty.
std::string PeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  return answer_ ? answer_->sdp.ToString() : std::string();
}

std::string PeerConnection::RemoteDescription() const {
  std::lock_guard lock(mu_);
  return negotiator_.remote_offer() ? negotiator_.remote_offer()->ToString() : std::string();
}

Status PeerConnection::AddIceCandidate(const CandidateInit& candidate) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("rtc: the connection is closed");
  }
  // Called without the lock, because the transport may report events through handlers that take
  // it.
  return transport_->AddRemoteCandidate(candidate.candidate);
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::GetTransceivers() const {
  std::lock_guard lock(mu_);
  return transceivers_;
}

std::vector<std::shared_ptr<RtpReceiver>> PeerConnection::GetReceivers() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<RtpReceiver>> out;
  for (const auto& t : transceivers_) out.push_back(t->receiver());
  return out;
}

// Lists attached senders first, then waiting ones. AssignPendingLocked removes a sender from the
// queue as it attaches it, so none appears twice.
std::vector<std::shared_ptr<RtpSender>> PeerConnection::GetSenders() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<RtpSender>> out;
  for (const auto& t : transceivers_) {
    if (auto s = t->sender()) out.push_back(std::move(s));
  }
  out.insert(out.end(), pending_senders_.begin(), pending_senders_.end());
  return out;
}

// Goes straight to RtcpOut and so past the interceptor steps.
Status PeerConnection::WriteRtcp(std::span<const RtcpPacket> packets) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("rtc: the connection is closed");
  }
  return rtcp_out_->Write(packets);
}

// Events copy their handler under the lock and call it afterwards, so the one replaced here may
// still run once for an event already under way.
void PeerConnection::OnIceCandidate(CandidateHandler handler) {
  std::lock_guard lock(mu_);
  on_candidate_ = std::move(handler);
}
void PeerConnection::OnTrack(TrackHandler handler) {
  std::lock_guard lock(mu_);
  on_track_ = std::move(handler);
}
void PeerConnection::OnConnectionStateChange(StateHandler handler) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(handler);
}
void PeerConnection::OnIceConnectionStateChange(IceStateHandler handler) {
  std::lock_guard lock(mu_);
  on_ice_state_ = std::move(handler);
}

PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard lock(mu_);
  return AggregateConnectionState(closed_, ice_state_, dtls_state_);
}

IceState PeerConnection::IceConnectionState() const {
  std::lock_guard lock(mu_);
  return AggregateIceState(closed_, ice_state_);
}

std::optional<InboundStats> PeerConnection::Inbound(uint32_t ssrc) const {
  auto stats = inbound_registry::Find(this);
  return stats ? stats->Get(ssrc) : std::nullopt;
}

// Takes the value from the first SenderReports step in the chain; without such a step there is
// none.
std::optional<std::chrono::microseconds> PeerConnection::RoundTrip() const {
  if (!chain_) return std::nullopt;
  for (const auto& step : chain_->steps()) {
    if (auto reports = std::dynamic_pointer_cast<SenderReports>(step)) return reports->round_trip();
  }
  return std::nullopt;
}

// An empty candidate string reaches the handler as an empty optional. Until an answer is in force,
// candidates are passed on without mid and m-line index.
void PeerConnection::OnCandidate(const std::string& candidate) {
  CandidateHandler handler;
  std::optional<CandidateInit> init;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    handler = on_candidate_;
    if (!candidate.empty()) {
      init = CandidateInit{candidate, std::nullopt, std::nullopt, std::nullopt};
      // Candidates belong to the bundle's transport: its first accepted m-line.
      if (answer_) {
        for (const NegotiatedMedia& m : answer_->media) {
          if (m.rejected) continue;
          init->sdp_mid = m.mid;
          init->sdp_mline_index = uint16_t(m.index);
          break;
        }
      }
    }
  }
  if (handler) handler(init);
}

// Takes a change of either the ICE or the DTLS state and recomputes the combined one. A handler is
// copied only when its own state changed, so an ICE step that leaves the combined state as it was
// calls just the ICE handler.
void PeerConnection::OnTransportState(std::optional<IceState> ice, std::optional<DtlsState> dtls,
                                      const std::optional<Error>& reason) {
  if (dtls == DtlsState::failed && reason) Logf("media: DTLS failed: %s", reason->text().c_str());
  StateHandler state_handler;
  IceStateHandler ice_handler;
  PeerConnectionState state;
  IceState ice_state;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (ice && *ice != ice_state_) {
      ice_state_ = *ice;
      ice_handler = on_ice_state_;
    }
    if (dtls) dtls_state_ = *dtls;
    ice_state = ice_state_;
    state = AggregateConnectionState(false, ice_state_, dtls_state_);
    if (state != state_) {
      state_ = state;
      state_handler = on_state_;
    }
  }
  if (ice_handler) ice_handler(ice_state);
  if (state_handler) state_handler(state);
}

// Finds the m-line for an SSRC that has no stream yet, trying the surest evidence first. No result
// means the packet is dropped. The caller holds `mu_`.
std::optional<PeerConnection::Route> PeerConnection::RouteLocked(const RtpPacket& packet) const {
  if (!answer_) return std::nullopt;
  uint32_t ssrc = packet.header.ssrc;
  // 1. The offer named the SSRC.
  for (const NegotiatedMedia& m : answer_->media) {
    if (!Receiving(m)) continue;
    for (const SdpSsrcGroup& g : m.remote_ssrc_groups) {
      // In an FID group the first SSRC is the media and the second its retransmission: for 1000
      // and 2000, a packet from 2000 repairs 1000. Groups are checked before the plain list,
      // because a retransmission SSRC that is also listed there would otherwise be taken for
      // media.
      if (g.semantics == "FID" && g.ssrcs.size() >= 2 && g.ssrcs[1] == ssrc) return Route{m.index, true, g.ssrcs[0]};
    }
    for (const SdpSsrc& s : m.remote_ssrcs) {
      if (s.ssrc == ssrc) return Route{m.index, false, 0};
    }
  }
  // Late packets of an ended stream would otherwise look like a new one in the steps below and
  // push out its successor. The check follows step 1, so an SSRC that the current offer names is
  // still accepted.
  if (retired_.count(ssrc)) return std::nullopt;
  auto rtx_pt = [](const NegotiatedMedia& m, uint8_t pt) { return HasPayloadType(m, pt, true); };
  auto media_pt = [](const NegotiatedMedia& m, uint8_t pt) { return HasPayloadType(m, pt, false); };
  // 2. The MID header extension names the m-line. (RTX needs its primary SSRC from the
  // offer, so only media is routed this way.)
  for (const NegotiatedMedia& m : answer_->media) {
    uint16_t id = m.ExtensionId(kMidUri);
    if (id == 0 || !Receiving(m)) continue;
    const std::vector<uint8_t>* mid = packet.header.GetExtension(uint8_t(id));
    if (!mid) continue;
    std::string value(mid->begin(), mid->end());
    for (const NegotiatedMedia& target : answer_->media) {
      if (Receiving(target) && target.mid == value && media_pt(target, packet.header.payload_type)) {
        return Route{target.index, false, 0};
      }
    }
    // The packet carries a MID that fits no receiving m-line, so guessing by payload type would
    // contradict it.
    return std::nullopt;
  }
  // 3. The only receiving m-line of the payload type's kind.
  std::optional<MediaKind> kind;
  for (const NegotiatedMedia& m : answer_->media) {
    if (!m.rejected && m.kind && media_pt(m, packet.header.payload_type)) {
      if (kind && *kind != *m.kind) return std::nullopt;  // the payload type is ambiguous
      kind = m.kind;
    }
  }
  if (!kind) return std::nullopt;
  std::optional<size_t> only;
  for (const NegotiatedMedia& m : answer_->media) {
    if (!Receiving(m) || m.kind != kind) continue;
    // With two receiving m-lines of the same kind there is no telling which one is meant.
    if (only) return std::nullopt;
    only = m.index;
  }
  if (!only || rtx_pt(answer_->media[*only], packet.header.payload_type)) return std::nullopt;
  return Route{*only, false, 0};
}

// Removes the streams of one m-line together with the retransmission streams that depend on them.
// Tracks are only collected in `ended`; the caller ends them after releasing `mu_`.
void PeerConnection::EndRemoteLocked(size_t transceiver, std::vector<std::shared_ptr<TrackRemote>>& ended) {
  for (auto it = remote_.begin(); it != remote_.end();) {
    RemoteStream& s = it->second;
    bool repairs_ended = s.repairs != 0 && [&] {
      auto primary = remote_.find(s.repairs);
      // The primary may already have been erased by this loop or may still be ahead of it, and the
      // two tests cover both cases. A retransmission stream that came before its primary is
      // removed as well, and it is bound anew at its next packet if the offer still names it.
      return primary == remote_.end() || primary->second.transceiver == transceiver;
    }();
    if (s.transceiver != transceiver && !repairs_ended) {
      ++it;
      continue;
    }
    if (s.track) ended.push_back(s.track);
    chain_->UnbindRemoteStream(s.info);
    // The limit keeps a peer that changes SSRCs endlessly from growing the set without bound; past
    // it, further SSRCs are not remembered.
    if (retired_.size() < 4096) retired_.insert(it->first);
    it = remote_.erase(it);
  }
  for (const auto& t : transceivers_) {
    if (t->index() == transceiver) t->receiver()->SetTrack(nullptr);
  }
}

// Creates the stream for a routed packet and returns the top of its receive chain, or null when
// the m-line has no codec. `made` is set for media only, which is how OnRtp knows to announce a
// track.
std::shared_ptr<RtpReader> PeerConnection::AddRemoteLocked(const RtpPacket& packet, const Route& route,
                                                           std::shared_ptr<TrackRemote>* made,
                                                           std::vector<std::shared_ptr<TrackRemote>>& ended) {
  const NegotiatedMedia& media = answer_->media[route.index];
  uint32_t ssrc = packet.header.ssrc;
  RemoteStream stream;
  stream.transceiver = route.index;
  if (route.rtx) {
    stream.repairs = route.repairs;
    for (const NegotiatedCodec& c : media.codecs) {
      // For a codec with payload type 96 and retransmission type 97 this stores 97 to 96, the
      // direction in which RtxSink looks it up.
      if (c.rtx_payload_type) stream.apt[*c.rtx_payload_type] = c.codec.payload_type;
    }
    NegotiatedCodec rtx;
    rtx.mime_type = std::string(MediaKindName(*media.kind)) + "/rtx";
    rtx.codec.payload_type = packet.header.payload_type;
    rtx.codec.clock_rate = media.codecs.empty() ? 90000 : media.codecs.front().codec.clock_rate;
    stream.info = InfoFor(ssrc, rtx, media);
    stream.reader = chain_->BindRemoteStream(
        stream.info, std::make_shared<RtxSink>(weak_from_this(), route.repairs, stream.apt));
    // Copied first, because the stream is moved into the map on the next line.
    auto reader = stream.reader;
    remote_[ssrc] = std::move(stream);
    return reader;
  }
  // A new stream on an m-line that has one: the server reassigned the m-line.
  EndRemoteLocked(route.index, ended);
  const NegotiatedCodec* codec = nullptr;
  for (const NegotiatedCodec& c : media.codecs) {
    if (c.codec.payload_type == packet.header.payload_type) codec = &c;
  }
  // A stream routed by its SSRC can carry a payload type that was not negotiated; the m-line's
  // first codec then describes the track.
  if (!codec && !media.codecs.empty()) codec = &media.codecs.front();
  if (!codec) return nullptr;
  // The names given for the whole m-line are the default, and those given for this SSRC take
  // precedence.
  std::string stream_id = media.remote_msid_stream, track_id = media.remote_msid_track;
  for (const SdpSsrc& s : media.remote_ssrcs) {
    if (s.ssrc == ssrc && !s.msid_stream.empty()) {
      stream_id = s.msid_stream;
      track_id = s.msid_track;
    }
  }
  auto track = std::make_shared<TrackRemote>(track_id, stream_id, *media.kind, ssrc, *codec);
  stream.track = track;
  // Only media streams get this log. OnRepaired uses it to tell a needed repair from a duplicate.
  stream.arrived = std::make_shared<ReceiveLog>(kArrivalLog);
  stream.info = InfoFor(ssrc, *codec, media);
  stream.reader = chain_->BindRemoteStream(stream.info, std::make_shared<TrackSink>(track));
  for (const auto& t : transceivers_) {
    if (t->index() == route.index) t->receiver()->SetTrack(track);
  }
  auto reader = stream.reader;
  remote_[ssrc] = std::move(stream);
  *made = std::move(track);
  return reader;
}

void PeerConnection::OnRtp(std::span<const uint8_t> datagram) {
  // Taken before parsing and locking, so time spent waiting here does not distort the arrival
  // time.
  SteadyTime arrival = options_.clock.Now();
  auto packet = RtpPacket::Parse(datagram);
  if (!packet.ok()) return;
  std::shared_ptr<RtpReader> reader;
  std::shared_ptr<TrackRemote> made;
  std::shared_ptr<RtpReceiver> receiver;
  std::vector<std::shared_ptr<TrackRemote>> ended;
  TrackHandler handler;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = remote_.find(packet->header.ssrc);
    if (it != remote_.end()) {
      reader = it->second.reader;
      if (it->second.arrived) it->second.arrived->Add(packet->header.sequence_number);
    } else if (auto route = RouteLocked(*packet)) {
      reader = AddRemoteLocked(*packet, *route, &made, ended);
      // The first packet is logged too, or a later repair of it would be delivered twice.
      if (made) remote_[packet->header.ssrc].arrived->Add(packet->header.sequence_number);
      if (made) {
        handler = on_track_;
        for (const auto& t : transceivers_) {
          if (t->index() == route->index) receiver = t->receiver();
        }
      }
    }
  }
  // The old track on the m-line ends before the new one receives its first packet.
  for (const auto& t : ended) t->End();
  if (!reader) return;
  // `mu_` must be free here: a retransmission runs through RtxSink into OnRepaired, which takes it
  // again.
  reader->Read(*packet, arrival);
  if (made && handler) handler(made, receiver);
}

// Feeds a rebuilt packet into the chain of its media stream, where the steps see it like one
// received directly.
void PeerConnection::OnRepaired(uint32_t ssrc, const RtpPacket& packet, SteadyTime arrival) {
  std::shared_ptr<RtpReader> reader;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = remote_.find(ssrc);
    // A repair that overtook the stream's first packet has nothing to join.
    if (it == remote_.end() || !it->second.track) return;
    // The original may have arrived after all, or an earlier repair may have filled the gap.
    // Logging the number under the same lock stops a second copy as well.
    if (it->second.arrived->Known(packet.header.sequence_number)) return;
    it->second.arrived->Add(packet.header.sequence_number);
    reader = it->second.reader;
  }
  reader->Read(packet, arrival);
}

void PeerConnection::OnRtcp(std::span<const uint8_t> datagram) {
  SteadyTime arrival = options_.clock.Now();
  auto batch = ParseRtcp(datagram);
  if (!batch.ok() || batch->empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  rtcp_in_->Read(*batch, arrival);
}

// Gives each attached sender the packets that concern its SSRC. A packet with reports on two of
// our SSRCs goes to both senders, and one that concerns none is not delivered here. Senders still
// waiting for an m-line are left out.
void PeerConnection::DispatchRtcp(std::span<const RtcpPacket> batch) {
  std::vector<std::shared_ptr<RtpSender>> senders;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& t : transceivers_) {
      if (auto s = t->sender()) senders.push_back(std::move(s));
    }
  }
  // The senders were copied above, so Deliver runs without the lock.
  for (const auto& sender : senders) {
    std::vector<RtcpPacket> mine;
    for (const RtcpPacket& p : batch) {
      std::vector<uint32_t> to = DestinationSsrcs(p);
      if (std::find(to.begin(), to.end(), sender->ssrc()) != to.end()) mine.push_back(p);
    }
    if (!mine.empty()) sender->Deliver(std::move(mine));
  }
}

// The first caller sets `closed_`, takes the streams and bindings out under the lock and shuts
// them down after releasing it. From then on the entry points that check the flag refuse or ignore
// their calls.
Status PeerConnection::Close() {
  std::vector<std::shared_ptr<TrackRemote>> tracks;
  std::vector<std::shared_ptr<RtpSender>> senders;
  std::map<size_t, LocalStream> local;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      // Closed by another call that may still be under way (from a handler, say): wait
      // as that call does for the handlers in flight before the caller lets go.
      if (transport_) transport_->Close();
      return Ok();
    }
    closed_ = true;
    for (auto& [ssrc, s] : remote_) {
      if (s.track) tracks.push_back(s.track);
    }
    remote_.clear();
    for (const auto& t : transceivers_) {
      if (auto s = t->sender()) senders.push_back(std::move(s));
      t->receiver()->SetTrack(nullptr);
    }
    senders.insert(senders.end(), pending_senders_.begin(), pending_senders_.end());
    local.swap(local_);
    // Dropping the handlers frees what they captured, which may include a shared pointer to this
    // very connection.
    on_candidate_ = nullptr;
    on_track_ = nullptr;
    on_state_ = nullptr;
    on_ice_state_ = nullptr;
  }
  for (const auto& t : tracks) t->End();
  for (const auto& s : senders) s->End();
  // Tracks are unbound before the chain closes, so they let go of their writers while the steps
  // behind them still exist.
  for (auto& [index, l] : local) l.track->Unbind(l.binding);
  Status result = Ok();
  // The chain closes ahead of the transport, so the steps shut down while there is still a
  // transport below them. Its status is the one returned.
  if (chain_) result = chain_->Close();
  if (transport_) transport_->Close();
  return result;
}

}  // namespace orvy::rtc
