// IceTransport: a full ICE agent (libnice) over UDP for one BUNDLEd, RTCP-multiplexed
// connection: one stream, one component. Host candidates only, IPv4 and IPv6, trickle
// both ways, peer-reflexive remotes learnt from checks, consent freshness (RFC 7675).
// We answer, so we are controlled, unless the offer is ice-lite: then we control.
//
// Liveness: libnice never reports a path that went quiet, so an IceWatchdog turns the
// inbound traffic into "disconnected" and "failed" (see ice_watchdog.h).
//
// Threads: every libnice call but sending runs on the GlibLoop thread. The handlers run
// on that thread with no lock of ours held. State and candidate handlers are queued on
// the loop, never run inside a call of ours, so a caller may hold its own lock while it
// calls in; the datagram handler runs as each datagram arrives. Send may be called from
// any thread. After Close returns no handler starts (Close from a handler: after that
// handler returns).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/datagram_tap.h"
#include "rtc/glib_loop.h"
#include "rtc/ice_state.h"
#include "rtc/ice_watchdog.h"
#include "rtc/net_buffers.h"

typedef struct _NiceAgent NiceAgent;

namespace orvy::rtc {

struct IceParameters {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceParameters&) const = default;
};

class IceTransport : public std::enable_shared_from_this<IceTransport> {
 public:
  struct Options {
    // Test switches: gather on these addresses only (default: every interface but
    // loopback), and take loopback remote candidates.
    std::vector<std::string> local_addresses;
    bool allow_loopback = false;
    std::shared_ptr<DatagramTap> tap;  // none in production
    // The watchdog's clock and limits; its rules are checked every `tick`.
    std::function<IceWatchdog::Time()> now;
    IceWatchdog::Limits limits;
    std::chrono::milliseconds tick{250};
    SocketBufferGrower* buffers = nullptr;  // default: ProcessBufferGrower()
  };
  struct Handlers {
    // A local candidate, "candidate:…"; an empty text when gathering is done.
    std::function<void(const std::string& candidate)> on_candidate;
    std::function<void(IceState state)> on_state;
    // Each datagram that is not a connectivity check, after the tap.
    std::function<void(std::span<const uint8_t> datagram)> on_datagram;
  };

  // Makes the agent and gathers the host candidates (synchronously: they are in
  // local_candidates() when this returns; their trickle waits for BeginTrickle).
  static Result<std::shared_ptr<IceTransport>> Create(std::shared_ptr<GlibLoop> loop, Options options,
                                                      Handlers handlers);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  const IceParameters& local_parameters() const { return local_; }
  // The candidates gathered by Create, for the answer.
  const std::vector<std::string>& local_candidates() const { return gathered_; }

  // The offer's credentials and whether it is ice-lite (then we take the controlling
  // role). Checks start with the first remote candidate. Setting the same credentials
  // again does nothing; other credentials (an ICE restart) are refused.
  Status SetRemote(const IceParameters& remote, bool remote_lite);
  // "candidate:…" (or "a=candidate:…"); taken before SetRemote too, and kept until
  // then. An empty text means the remote side's end of candidates.
  Status AddRemoteCandidate(std::string_view candidate);
  void RemoteGatheringDone();
  // Call once the answer is out: starts the queued local-candidate handlers (then later
  // candidates as they come) and the 30 s deadline for connecting.
  void BeginTrickle();

  // Sends one datagram on the selected pair (through the tap). Any thread.
  Status Send(std::span<const uint8_t> datagram);

  IceState state() const { return state_.load(); }
  // Idempotent; the state becomes "closed" without a handler call.
  void Close();

  GlibLoop& loop() const { return *loop_; }

 private:
  IceTransport(std::shared_ptr<GlibLoop> loop, Options options, Handlers handlers);

  // Loop thread only, all of them.
  Status Open();
  Status AddParsed(std::string_view candidate);
  void FlushPendingRemote();
  void Deliver(std::span<const uint8_t> datagram);
  void Inbound(std::span<const uint8_t> datagram);
  void SendNow(std::span<const uint8_t> datagram);
  void OnLocalCandidate(std::string candidate);
  void OnGatheringDone();
  void OnComponentState(unsigned state);
  void Evaluate();
  void Tick();
  void Emit(std::function<void()> fn);
  void CloseOnLoop();
  IceWatchdog::Time Now() const;

  static void RecvThunk(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self);
  static void CandidateThunk(NiceAgent*, void* candidate, void* self);
  static void GatheringDoneThunk(NiceAgent*, unsigned stream, void* self);
  static void StateThunk(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);

  const std::shared_ptr<GlibLoop> loop_;
  const Options options_;
  const Handlers handlers_;
  IceParameters local_;             // fixed by Create
  std::vector<std::string> gathered_;  // fixed by Create

  // Loop thread only.
  NiceAgent* agent_ = nullptr;
  unsigned stream_id_ = 0;
  bool opening_ = false;  // inside Create's gathering
  bool closed_ = false;
  bool remote_set_ = false;
  IceParameters remote_;
  bool remote_lite_ = false;
  bool remote_done_ = false;
  size_t remote_count_ = 0;
  std::vector<std::string> pending_remote_;  // before SetRemote
  bool trickling_ = false;
  std::vector<std::string> held_local_;  // before BeginTrickle
  bool gathering_done_ = false;
  IceWatchdog watchdog_;
  IceState reported_ = IceState::fresh;
  std::unique_ptr<LoopTimer> ticker_;

  std::atomic<IceState> state_{IceState::fresh};

  // Guards send_agent_: the agent as the sending threads see it, null once closed.
  // A leaf lock: held only around nice_agent_send and while the agent is taken away.
  std::mutex send_mu_;
  NiceAgent* send_agent_ = nullptr;
};

}  // namespace orvy::rtc
