/*
 * Runs one libnice agent with a single stream and component, and carries datagrams and state
 * between it and the handlers. Work on the agent hops to the loop thread through RunSync; Send is
 * the exception and uses send_agent_ under send_mu_ from the calling thread. Local candidates are
 * held until BeginTrickle, remote ones until SetRemote, so either side may be early. Agent events
 * and inbound traffic feed the watchdog, whose verdict Evaluate reports when it changes. State and
 * candidate handlers are posted through Emit, while datagrams are delivered directly.
 */
#include "rtc/ice_transport.h"

#include <nice/agent.h>

#include "common/text.h"
#include "rtc/ice_candidate.h"

namespace orvy::rtc {

namespace {

// A media server signals a handful of candidates; far more is an attack on our memory
// and on the agent's check list.
constexpr size_t kMaxRemoteCandidates = 64;

bool IceChars(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/';
    if (!ok) return false;
  }
  return true;
}

// The lengths and the alphabet are those ICE sets for credentials. The password's message does not
// quote it, unlike the username fragment's, so the secret stays out of error texts.
Status CheckCredentials(const IceParameters& p) {
  if (p.ufrag.size() < 4 || p.ufrag.size() > 256 || !IceChars(p.ufrag)) {
    return Error("remote ICE credentials: bad username fragment " + Quote(p.ufrag));
  }
  if (p.pwd.size() < 22 || p.pwd.size() > 256 || !IceChars(p.pwd)) {
    return Error("remote ICE credentials: bad password");
  }
  return Ok();
}

// GLib warns when an unknown property is set, and which ones exist depends on how libnice was
// built, so the class is asked first.
void SetIfPresent(NiceAgent* agent, const char* property, gboolean value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), property)) {
    g_object_set(agent, property, value, nullptr);
  }
}

}  // namespace

// The watchdog reads options_, not the parameter, which has been moved from by then. This needs
// options_ to be declared before watchdog_ in the class.
IceTransport::IceTransport(std::shared_ptr<GlibLoop> loop, Options options, Handlers handlers)
    : loop_(std::move(loop)), options_(std::move(options)), handlers_(std::move(handlers)),
      watchdog_(options_.limits) {}

Result<std::shared_ptr<IceTransport>> IceTransport::Create(std::shared_ptr<GlibLoop> loop, Options options,
                                                           Handlers handlers) {
  // The loop is passed by copy because it is used again just below. The shared pointer must own
  // the object before Open runs, since Emit relies on weak_from_this.
  std::shared_ptr<IceTransport> self(new IceTransport(loop, std::move(options), std::move(handlers)));
  // This error stands if RunSync cannot run the function; otherwise Open's result replaces it.
  Status opened = Error("ice: the loop has stopped");
  loop->RunSync([&] { opened = self->Open(); });
  if (!opened.ok()) {
    self->Close();
    return opened.error();
  }
  return self;
}

IceTransport::~IceTransport() { Close(); }

IceWatchdog::Time IceTransport::Now() const {
  return options_.now ? options_.now() : IceWatchdog::Clock::now();
}

// Runs on the loop thread. The order matters: the stream must exist before callbacks compare
// against its id, and the callbacks must be connected before gathering, which can report
// candidates before it returns. A failure part way leaves the agent for Close to release.
Status IceTransport::Open() {
  agent_ = nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245,
                               static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                            NICE_AGENT_OPTION_CONSENT_FRESHNESS |
                                                            NICE_AGENT_OPTION_REGULAR_NOMINATION));
  if (agent_ == nullptr) return Error("ice: cannot make an agent");
  SetIfPresent(agent_, "ice-tcp", FALSE);
  SetIfPresent(agent_, "upnp", FALSE);
  // We start as the controlled side; SetRemote changes this if the peer turns out to be lite.
  g_object_set(agent_, "controlling-mode", FALSE, nullptr);

  // With no addresses listed, libnice finds the local interfaces itself.
  for (const std::string& text : options_.local_addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str())) {
      return Error("ice: bad local address " + Quote(text));
    }
    nice_agent_add_local_address(agent_, &address);
  }

  stream_id_ = nice_agent_add_stream(agent_, 1);
  if (stream_id_ == 0) return Error("ice: cannot add a stream");

  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(CandidateThunk), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(GatheringDoneThunk), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(StateThunk), this);
  nice_agent_attach_recv(agent_, stream_id_, 1, loop_->context(), RecvThunk, this);

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_id_, &ufrag, &pwd);
  local_ = {ufrag ? ufrag : "", pwd ? pwd : ""};
  g_free(ufrag);
  g_free(pwd);

  // While this is set, OnLocalCandidate also records candidates in gathered_, so that list holds
  // just those found during the gathering call.
  opening_ = true;
  gboolean gathered = nice_agent_gather_candidates(agent_, stream_id_);
  opening_ = false;
  if (!gathered) return Error("ice: cannot gather candidates");

  // The network layer: the agent's sockets exist now; give them room.
  SocketBufferGrower& grower = options_.buffers ? *options_.buffers : ProcessBufferGrower();
  if (GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_id_, 1)) {
    for (guint i = 0; i < sockets->len; ++i) {
      grower.Grow(g_socket_get_fd(G_SOCKET(g_ptr_array_index(sockets, i))));
    }
    g_ptr_array_unref(sockets);
  }

  {
    // Published last, so Send answers with an error until the transport is fully open.
    std::lock_guard lock(send_mu_);
    send_agent_ = agent_;
  }
  ticker_ = std::make_unique<LoopTimer>(loop_->context());
  Tick();
  return Ok();
}

// ---- remote side ----

Status IceTransport::SetRemote(const IceParameters& remote, bool remote_lite) {
  ORVY_TRY(CheckCredentials(remote));
  // Stays the answer when the loop has stopped or the transport is closed, as the function then
  // leaves it untouched.
  Status result = Error("ice: closed");
  loop_->RunSync([&] {
    if (closed_) return;
    // Repeating the same credentials is harmless and succeeds. Different ones would mean an ICE
    // restart.
    if (remote_set_) {
      result = remote == remote_ ? Ok() : Status(Error("ice: an ICE restart is not supported"));
      return;
    }
    remote_set_ = true;
    remote_ = remote;
    remote_lite_ = remote_lite;
    // A lite peer never checks or nominates: the full side must control.
    g_object_set(agent_, "controlling-mode", remote_lite ? TRUE : FALSE, nullptr);
    if (!nice_agent_set_remote_credentials(agent_, stream_id_, remote.ufrag.c_str(), remote.pwd.c_str())) {
      result = Error("ice: the agent refused the remote credentials");
      return;
    }
    FlushPendingRemote();
    result = Ok();
  });
  return result;
}

Status IceTransport::AddRemoteCandidate(std::string_view candidate) {
  // An empty candidate is the end-of-candidates mark, the same convention on_candidate uses for
  // the local side.
  if (TrimSpace(candidate).empty()) {
    RemoteGatheringDone();
    return Ok();
  }
  if (candidate.size() > kMaxCandidateText) return Error("remote candidate: too long");
  Status result = Error("ice: closed");
  loop_->RunSync([&] {
    if (closed_) return;
    if (remote_count_ >= kMaxRemoteCandidates) {
      result = Error("remote candidate: too many candidates");
      return;
    }
    if (!remote_set_) {
      // Parse now for a prompt error; the agent takes it with the credentials.
      auto parsed = ParseRemoteCandidate(agent_, stream_id_, candidate, options_.allow_loopback);
      if (!parsed.ok()) {
        result = parsed.error();
        return;
      }
      // Candidates of another component count too, though they parse to null and are not stored,
      // so a peer cannot send those without limit.
      ++remote_count_;
      if (*parsed) pending_remote_.emplace_back(candidate);
      result = Ok();
      return;
    }
    result = AddParsed(candidate);
  });
  return result;
}

Status IceTransport::AddParsed(std::string_view text) {
  auto parsed = ParseRemoteCandidate(agent_, stream_id_, text, options_.allow_loopback);
  if (!parsed.ok()) return parsed.error();
  ++remote_count_;
  if (!*parsed) return Ok();
  // A one-node list on the stack saves an allocation. The candidate still belongs to parsed, which
  // frees it on return.
  GSList one{parsed->get(), nullptr};
  if (nice_agent_set_remote_candidates(agent_, stream_id_, 1, &one) < 0) {
    return Error("ice: the agent refused the remote candidate");
  }
  return Ok();
}

void IceTransport::FlushPendingRemote() {
  std::vector<std::string> pending;
  pending.swap(pending_remote_);
  // AddParsed counts each one again, so they are taken off first. With 5 counted and 4 pending,
  // the count drops to 1 and climbs back to 5; without this it would reach 9 and use up the limit
  // early.
  remote_count_ -= pending.size();
  // Each text already parsed once and its caller was told Ok, so there is nobody left to give an
  // error to.
  for (const std::string& text : pending) (void)AddParsed(text);
  if (remote_done_) nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
}

void IceTransport::RemoteGatheringDone() {
  loop_->RunSync([&] {
    if (closed_ || remote_done_) return;
    remote_done_ = true;
    // Before the credentials are set, only the flag is kept, and FlushPendingRemote tells the
    // agent after handing over the candidates.
    if (remote_set_) nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
  });
}

// ---- local candidates ----

void IceTransport::BeginTrickle() {
  // Releases what gathering found so far, in order, then the empty end mark if gathering is
  // already done. If it is not, OnGatheringDone sends the mark later, so it goes out once and
  // after the held candidates. The watchdog is armed here, not when the transport opens.
  loop_->RunSync([&] {
    if (closed_ || trickling_) return;
    trickling_ = true;
    watchdog_.Arm(Now());
    for (std::string& candidate : held_local_) {
      Emit([this, candidate = std::move(candidate)] { handlers_.on_candidate(candidate); });
    }
    held_local_.clear();
    if (gathering_done_) Emit([this] { handlers_.on_candidate(""); });
  });
}

void IceTransport::OnLocalCandidate(std::string candidate) {
  if (opening_) gathered_.push_back(candidate);
  if (!trickling_) {
    held_local_.push_back(std::move(candidate));
    return;
  }
  Emit([this, candidate = std::move(candidate)] { handlers_.on_candidate(candidate); });
}

void IceTransport::OnGatheringDone() {
  gathering_done_ = true;
  if (trickling_) Emit([this] { handlers_.on_candidate(""); });
}

// ---- datagrams ----

Status IceTransport::Send(std::span<const uint8_t> datagram) {
  if (options_.tap) {
    auto verdict = options_.tap->Judge(Way::outbound, datagram);
    // The sender is told Ok, just as it would be for a datagram lost on the network.
    if (verdict.drop) return Ok();
    if (verdict.delay.count() > 0) {
      // The bytes are copied because the span belongs to the caller and may be gone when the delay
      // ends. The weak pointer keeps a waiting datagram from prolonging the transport's life.
      // SendNow does not consult the tap again.
      std::weak_ptr<IceTransport> weak = weak_from_this();
      loop_->PostDelayed(verdict.delay, [weak, copy = std::vector<uint8_t>(datagram.begin(), datagram.end())] {
        if (auto self = weak.lock()) self->SendNow(copy);
      });
      return Ok();
    }
  }
  // Held across the send: CloseOnLoop clears send_agent_ under the same lock before it gives up
  // the agent, so the agent cannot vanish during the call.
  std::lock_guard lock(send_mu_);
  if (send_agent_ == nullptr) return Error("ice: closed");
  gint sent = nice_agent_send(send_agent_, stream_id_, 1, static_cast<guint>(datagram.size()),
                              reinterpret_cast<const gchar*>(datagram.data()));
  // Before a pair is selected there is nowhere to send; like a lost datagram, it is
  // not the sender's fault, and the protocols above retransmit what matters.
  (void)sent;
  return Ok();
}

void IceTransport::SendNow(std::span<const uint8_t> datagram) {
  std::lock_guard lock(send_mu_);
  if (send_agent_ == nullptr) return;
  nice_agent_send(send_agent_, stream_id_, 1, static_cast<guint>(datagram.size()),
                  reinterpret_cast<const gchar*>(datagram.data()));
}

void IceTransport::Inbound(std::span<const uint8_t> datagram) {
  if (closed_) return;
  if (options_.tap) {
    auto verdict = options_.tap->Judge(Way::inbound, datagram);
    if (verdict.drop) return;
    if (verdict.delay.count() > 0) {
      std::weak_ptr<IceTransport> weak = weak_from_this();
      loop_->PostDelayed(verdict.delay, [weak, copy = std::vector<uint8_t>(datagram.begin(), datagram.end())] {
        if (auto self = weak.lock()) self->Deliver(copy);
      });
      return;
    }
  }
  Deliver(datagram);
}

void IceTransport::Deliver(std::span<const uint8_t> datagram) {
  // Checked again because the transport may have closed while a delayed datagram waited.
  if (closed_) return;
  watchdog_.OnInbound(Now());
  // Arriving traffic can change the state at once, without waiting for the next tick. The state
  // handler is only queued, so on_datagram may run before it hears of the change. The span is
  // valid only during that call.
  Evaluate();
  if (handlers_.on_datagram) handlers_.on_datagram(datagram);
}

// ---- state ----

void IceTransport::OnComponentState(unsigned state) {
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      watchdog_.OnAgent(IceWatchdog::Agent::checking, Now());
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      watchdog_.OnAgent(IceWatchdog::Agent::connected, Now());
      break;
    case NICE_COMPONENT_STATE_FAILED:
      watchdog_.OnAgent(IceWatchdog::Agent::failed, Now());
      break;
    // Other component states leave the watchdog as it was; it still judges by time on each tick.
    default:
      break;
  }
  Evaluate();
}

// Reports a state only when it differs from the last one reported. state_ is stored before the
// handler is queued, so a reader may see the new value before the handler runs.
void IceTransport::Evaluate() {
  if (closed_) return;
  IceState now = watchdog_.Tick(Now());
  if (now == reported_) return;
  reported_ = now;
  state_.store(now);
  Emit([this, now] {
    if (handlers_.on_state) handlers_.on_state(now);
  });
}

void IceTransport::Tick() {
  Evaluate();
  if (closed_) return;
  // The timer is one-shot, so each tick arms the next. Capturing this is sound because CloseOnLoop
  // cancels the timer.
  ticker_->Schedule(options_.tick, [this] { Tick(); });
}

// Queued rather than called, so a handler does not run inside an agent callback or in the middle
// of a method here. The functions capture a bare this; the locked weak pointer keeps the object
// alive while they run, and the check of closed_ drops whatever was queued before closing.
void IceTransport::Emit(std::function<void()> fn) {
  std::weak_ptr<IceTransport> weak = weak_from_this();
  loop_->Post([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && !self->closed_) fn();
  });
}

// ---- closing ----

void IceTransport::Close() {
  // Called from another thread, this waits for the loop, so once it returns no handler is running
  // and none will start. From a handler it runs inline.
  loop_->RunSync([this] { CloseOnLoop(); });
}

// Safe to repeat, as the destructor does after an explicit Close. closed_ is set first so that
// anything still queued or delayed turns into a no-op.
void IceTransport::CloseOnLoop() {
  if (closed_) return;
  closed_ = true;
  watchdog_.Close();
  state_.store(IceState::closed);
  if (ticker_) ticker_->Cancel();
  {
    // Waits for a send in progress; later ones find null and stop.
    std::lock_guard lock(send_mu_);
    send_agent_ = nullptr;
  }
  if (agent_ == nullptr) return;
  // The callbacks hold a bare pointer to this object, and the agent outlives this call, so both
  // the signals and the receive callback must be detached here.
  g_signal_handlers_disconnect_by_data(agent_, this);
  if (stream_id_ != 0) nice_agent_attach_recv(agent_, stream_id_, 1, loop_->context(), nullptr, nullptr);
  // We may be inside one of the agent's own callbacks: let it go once that returns.
  NiceAgent* agent = agent_;
  agent_ = nullptr;
  loop_->Post([agent] { g_object_unref(agent); });
}

// ---- libnice callbacks (loop thread) ----

void IceTransport::RecvThunk(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  // GLib takes a dispatching source's descriptors out of the loop's poll set and puts them
  // back after, and each change wakes the loop: its own thread signalled itself twice for
  // every packet and then ran an empty turn. The agent's socket source calls us from its
  // dispatch and nothing here runs the loop again meanwhile, so it may be marked as a source
  // that could be dispatched again inside itself, which leaves its descriptors alone.
  GSource* source = g_main_current_source();
  if (source != nullptr && !g_source_get_can_recurse(source)) {
    g_source_set_can_recurse(source, TRUE);
  }
  static_cast<IceTransport*>(self)->Inbound({reinterpret_cast<const uint8_t*>(buf), len});
}

void IceTransport::CandidateThunk(NiceAgent* agent, void* candidate, void* data) {
  auto* self = static_cast<IceTransport*>(data);
  auto* c = static_cast<NiceCandidate*>(candidate);
  // Runs inside the agent's signal, so the candidate is turned into text at once and the pointer
  // is not kept.
  if (c->stream_id != self->stream_id_ || c->component_id != 1) return;
  self->OnLocalCandidate(FormatLocalCandidate(agent, c));
}

void IceTransport::GatheringDoneThunk(NiceAgent*, unsigned stream, void* self) {
  auto* me = static_cast<IceTransport*>(self);
  if (stream == me->stream_id_) me->OnGatheringDone();
}

void IceTransport::StateThunk(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self) {
  auto* me = static_cast<IceTransport*>(self);
  if (stream == me->stream_id_ && component == 1) me->OnComponentState(state);
}

}  // namespace orvy::rtc
