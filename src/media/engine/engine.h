// Engine: the one media engine of the run. The shell makes it at start-up with the
// gateway's send function and the page-event sink, sets its other hooks, applies the saved
// voice settings and closes it at shutdown. It holds the call's state, the frame cipher,
// the voice settings and the two sides (audio, sharing), and reports its own state to the
// service ("VOICE_STATE"), the page ("voice:me", "voice:error") and the voice follower.
//
// The record lives here; each behaviour has a file of its own beside it: the reports
// (engine_reports.cpp), the settings (engine_settings.cpp), the leave and the end of a
// session (engine_leave.cpp), the join and the connection (engine_join.cpp), the received
// "VOICE_" frames and the offer (engine_signal.cpp), rejoins, moves and disconnects
// (engine_rejoin.cpp), the remote tracks and the RTCP readers (engine_tracks.cpp).
//
// Locks (the full order is in engine_services.h): join_mu_ before the sides' operation
// locks before mu_; hooks_mu_ before mu_; mu_ before the FrameCrypt's lock. signals_->mu
// and the key-frame gates' locks are leaves.
//   mu_        fields_ and the sides' state
//   hooks_mu_  self_hook_, told_, told_any_, speaking_hook_, spoke_; the voice follower's
//              hooks are called with it held, so they must not call back into the engine's
//              hook setters, noteSelf or noteSpeaking
//   join_mu_   held for a whole join, leave, connection-failure handling and the leave of
//              Close, and for the end of a call that a given-up rejoin or the service's
//              disconnect brings (their cue plays before, without it); "VOICE_JOIN" and
//              "VOICE_LEAVE" are sent and the leave cue plays out under it
//   signals_   closed and the state-soon token, with the condition every wait uses
//
// Threads: every task the engine or a side starts (go) and the engine's timer thread are
// joined before the engine is destroyed. Close does not wait for them; the destructor does.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/tasks.h"
#include "media/sides/engine_gates.h"
#include "media/sides/engine_services.h"
#include "media/engine/rtcp_readers.h"
#include "media/audio/track_receive.h"
#include "media/engine/voice_connection.h"
#include "media/engine/voice_signals.h"
#include "rtc/glib_loop.h"
#include "rtc/ice_transport.h"

namespace orvy::media {

// The replaceable parts of the engine; all empty in the program.
struct EngineOptions {
  // None: the monotonic system clock with the engine's own timer thread. A clock given here
  // must run no action of this engine after the engine is gone.
  std::shared_ptr<EngineClock> clock;
  // None: the absent sides. The sides take their own device, capture and permission
  // overrides.
  AudioFactory audio;
  ShareFactory share;
  // Tests hear each cue frame played and each decoded frame of a remote stream.
  std::function<void(const std::string& cue, std::span<const int16_t> frame)> cue_tap;
  std::function<void(const std::string& key, std::span<const int16_t> frame)> decode_tap;
  // Tests: runs after an offer is applied to its connection, before the engine checks that
  // the connection is still the call's.
  std::function<void()> offer_applied;
  // Tests: runs as the task of the service's disconnect starts, before it looks at the call.
  std::function<void()> disconnect_heard;
  // The network's test switches for the peer connections (addresses, loopback, tap).
  rtc::IceTransport::Options network;
  // None: a network thread of the engine's own, made with the first connection. Tests
  // share theirs with the servers they run.
  std::shared_ptr<rtc::GlibLoop> loop;
  // Leaves the parity codec out of the connections.
  bool no_parity = false;
  // The period of the quality counters; zero: a minute.
  Duration quality_every{};
  // The statistics loop's ticks and minutes; none: the engine's clock. Tests keep its
  // ever-pending tick apart from the timers they count.
  std::shared_ptr<EngineClock> stats_clock;
};

class ConnStats;
class Engine;

// Builds the engine and starts its loops.
std::shared_ptr<Engine> NewEngine(SendFn send, EmitFn emit, EngineOptions options = {});

class Engine final : public EngineServices {
 public:
  using SelfHook = std::function<void(const Self&)>;
  using SpeakingHook = std::function<void(const std::vector<std::string>&)>;

  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Hooks in (any time, any thread)
  // The gateway's readiness, asked before each rejoin; true until set.
  void SetGatewayReady(std::function<bool()> ready);
  void SetReporter(Reporter reporter);
  void SetCounter(Counter counter);
  // The voice follower's hooks. The self hook hears the current state at once and then
  // every change; the speaking hook hears nothing until the speaking streams change.
  void SetSelfHook(SelfHook hook);
  void SetSpeakingHook(SpeakingHook hook);

  // ---- Voice settings
  // Stores the record and hands it to the audio side.
  void ApplySettings(const VoiceSettings& settings);
  // A copy of the current record.
  VoiceSettings Settings();

  // ---- Calls
  // Joins with the microphone on and frames sealed; as a stage listener with the
  // microphone off and frames unsealed both ways. The first error of the encoder, the
  // connection, the devices or the send of "VOICE_JOIN"; no call is up after one.
  Status Join(const std::string& channel_id);
  Status JoinAudience(const std::string& channel_id);
  // Leaves the current call with the leave cue.
  void Leave();
  // The call's frame keys; false when the channel is not the current call's. The first
  // keys of a call ask every video gate for a key frame.
  bool VoiceFrameKeys(const std::string& channel_id, uint64_t epoch, uint32_t self,
                      const std::map<uint32_t, FrameKey>& keys);
  void ForgetFrameKeys(const std::string& channel_id);
  // A received "VOICE_" frame with its raw value (the gateway's reader thread).
  void HandleFrame(const std::string& op, const Json& value);
  // Stage: raise or lower the hand, ask to speak or stop ("VOICE_STATE" while in a call).
  void SetHand(bool up);
  void Speak(bool on);

  // Stops the loops, leaves a call with the leave cue unless a join or leave holds the join
  // lock, stops the microphone test and closes the devices. Does not wait for the engine's
  // tasks; a second Close does nothing.
  void Close();

  // ---- For the session and tests
  std::mutex& joinMu() { return join_mu_; }
  // Leaves the current call (the caller holds the join lock): with the cue the cue plays
  // out first and the devices stop; false when no call was up.
  bool leave(bool with_cue);
  // Ends the session, keeping the devices running or not.
  void endSession(bool keep_audio);
  void teardown() { endSession(false); }
  // Takes the join lock itself only through Join, JoinAudience and Leave.
  Status join(const std::string& channel_id, bool mic_on, bool unsealed);
  void onOffer(const std::string& sdp);
  void onRemoteICE(const rtc::CandidateInit& candidate);
  void negotiationFailed(const std::shared_ptr<rtc::PeerConnection>& pc, const Error& error);
  // The gateway had a READY: a running rejoin starts its wait over with a fresh connection
  // and an attempt at once. The gateway's reader thread.
  void Reconnected();
  // The service restarts its gateway: a call up and not rejoining rejoins its own room.
  void Restarting();

  // A fresh connection with its handlers; each acts only while it is the current one.
  Result<VoiceConnection> newConnection();
  void onConnectionState(const std::weak_ptr<rtc::PeerConnection>& pc, rtc::PeerConnectionState state);
  // Forgets and closes the current connection while the rejoin of that generation runs;
  // false, dropping nothing, once a join or another rejoin has moved on. The share's
  // senders stay for the next one, and the connection's ICE username fragment marks its
  // late offers as stale.
  bool dropConnection(uint64_t rejoin_gen);
  // Starts a rejoin of the call in `from` into `to`; false when no call is up in `from`.
  bool rejoin(const std::string& from, const std::string& to);
  // Replaces the connection for the rejoin of that generation and attempts at once.
  void joinAgain(uint64_t rejoin_gen);
  void askJoin();
  void retry(uint64_t gen);
  // Gives up the rejoin of that generation: the leave cue, the end of the session and
  // "voice:disconnected". Blocks for the cue: run it on a task.
  void rejoinFailed(uint64_t gen);
  // Runs rejoinFailed on a task, unless one already waits for that generation.
  void failRejoinSoon(uint64_t gen);
  void onRejoin(const std::string& channel_id, const std::string& from_channel_id);
  void onMoved(const std::string& from_channel_id, const std::string& channel_id);
  // "disconnected" or "stage_ended" from the service, about the connection that was the
  // call's when the frame arrived: it ends the call only while that connection still is.
  // Blocks for the cue: run it on a task.
  void onDisconnected(const std::shared_ptr<rtc::PeerConnection>& pc, const std::string& channel_id,
                      const std::string& code);
  // A remote track of the current connection; returns once its reader has started.
  void onRemoteTrack(std::shared_ptr<rtc::TrackRemote> track);
  // Reads the RTCP about one of our senders on a task of its own until the sender ends.
  void readSenderRTCP(std::shared_ptr<rtc::RtpSender> sender, RtcpHandler handler);
  // The same without a task: the handler runs on the connection's thread as each batch
  // arrives, for a handler that only stores what it reads (the microphone's loss).
  void takeSenderRTCP(const std::shared_ptr<rtc::RtpSender>& sender, RtcpHandler handler);
  // Received voice, in samples per channel.
  const VoiceCounts& voiceCounts() const { return voice_counts_; }
  static constexpr size_t kVideoQueue = 1024;
  // Remote candidates held until the offer: as many as the network stack takes.
  static constexpr size_t kMostQueuedIce = 64;
  // Tells the self hook the current state when it changed.
  void noteSelf();
  const EngineOptions& options() const { return options_; }

  // ---- EngineServices
  Status send(const std::string& op, const Json& value) override;
  void emit(const std::string& event, const Json& value) override;
  void emitError(const Error& error) override;
  void emitMe() override;
  void sendState() override;
  void stateSoon() override;
  void reportLine(int level, const std::string& line, const Json& properties) override;
  void countEvent(const std::string& event, std::optional<Json> properties) override;
  void noteSpeaking(std::vector<std::string> keys) override;
  std::string Channel() override;
  Duration qualityEvery() const override {
    return options_.quality_every > Duration::zero() ? options_.quality_every : kQualityEvery;
  }

  TimePoint now() override { return clock_->now(); }
  StopFn after(Duration d, std::function<void()> action) override { return clock_->after(d, std::move(action)); }
  void sleep(Duration d) override;
  bool pause(Duration d) override;
  bool closed() const override;
  void go(std::function<void()> fn) override { tasks_.Start(std::move(fn)); }
  // A task whose thread carries `name` (at most 15 characters), so that a count of wake-ups
  // or a profile tells the engine's threads apart.
  void goNamed(const char* name, std::function<void()> fn) {
    go([name, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name);
      fn();
    });
  }

  std::mutex& mu() override { return mu_; }
  CallFields& fields() override { return fields_; }
  FrameCrypt& crypt() override { return crypt_; }
  AudioSide& audio() override { return *audio_; }
  ShareSide& share() override { return *share_; }

  std::optional<bwe::Snapshot> estimate() override;
  void resetEstimate(int64_t bps) override;
  InboundCounts inboundCounts(const std::shared_ptr<rtc::PeerConnection>& pc) override;

  KeyframeGate& shareKeys(int layer) override { return gates_->share(layer); }
  KeyframeGate& camKeys() override { return gates_->camera(); }
  KeyframeGate& previewKeys() override { return gates_->preview(); }
  KeyframeGate& camPreviewKeys() override { return gates_->camPreview(); }

 private:
  friend std::shared_ptr<Engine> NewEngine(SendFn send, EmitFn emit, EngineOptions options);

  // The stop signal and the state-soon token, shared with timer actions that may fire
  // after a wait gave up.
  // Each timed wait has a wake of its own, so that a timer wakes its waiter alone (one
  // shared one woke every loop of the engine at every tick of any of them, about 100 times
  // a second with nothing to do); closing wakes them all.
  struct Signals {
    std::mutex mu;
    std::condition_variable changed;  // the state loop's
    std::set<std::condition_variable*> waits;  // the timed waits' own
    bool closed = false;
    bool state_due = false;
  };

  Engine(SendFn send, EmitFn emit, EngineOptions options);
  void Start();
  void Stop();  // raises the stop signal
  void stateLoop();
  // Waits on the clock until d has passed, or until the engine closes when `closable`.
  bool WaitOn(Duration d, bool closable) { return WaitOn(*clock_, d, closable); }
  bool WaitOn(EngineClock& clock, Duration d, bool closable);

  // Under mu_.
  Self selfLocked() const;
  Json statePayloadLocked() const;
  Json mePayloadLocked() const;
  void sendStage(const Json& value);
  void endRejoinLocked();
  void stopRetryLocked();
  // The negotiation of a call starts over: the share's senders, the added tracks, the
  // told layers and the queued candidates go; one share layer until an offer says more.
  void forgetNegotiationLocked();
  bool currentLocked(const std::shared_ptr<rtc::PeerConnection>& pc) const { return pc && fields_.pc == pc; }
  void onVoiceError(const Json& value);
  // Sends the queued local candidates of the current connection, on one task at a time.
  void sendLocalCandidates();
  // Ends the session for an error from the service about that connection and channel,
  // under the join lock, when they are still the call's.
  void endOnError(const std::shared_ptr<rtc::PeerConnection>& pc, const std::string& channel);
  // Plays the leave cue and waits for its length, holding no lock of its own.
  void playLeaveCue();
  void onRemoteAudio(std::shared_ptr<rtc::TrackRemote> track);
  void onRemoteVideo(std::shared_ptr<rtc::TrackRemote> track);
  void deliverAudio(const std::string& id, const AudioKey& key, const DecodedFrame& frame, bool decoded);
  void readVideo(const std::string& key, const std::shared_ptr<rtc::TrackRemote>& track);
  // The tracks an offer adds, each with its RTCP reader, in the offer's order.
  struct DueTracks;
  void addDueTracks(const std::shared_ptr<rtc::PeerConnection>& pc, const DueTracks& due);
  void attachFailed(const std::shared_ptr<rtc::PeerConnection>& pc, const std::string& what, const Error& error);

  const SendFn send_;
  const EmitFn emit_;
  const EngineOptions options_;
  const std::shared_ptr<EngineClock> clock_;
  SystemClock* const own_clock_;  // clock_ when the engine made it
  const std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  std::atomic<bool> close_started_{false};

  FrameCrypt crypt_;
  std::mutex join_mu_;
  std::mutex mu_;
  CallFields fields_;
  // Under mu_: the ends that wait on a task, one of each kind per connection (or rejoin),
  // so that a burst of the service's frames starts one task, not one per frame.
  std::shared_ptr<rtc::PeerConnection> disconnecting_;               // a disconnect's
  std::optional<std::shared_ptr<rtc::PeerConnection>> error_ending_;  // an error's
  uint64_t failing_rejoin_ = 0;                                      // a failed rejoin's
  // Under mu_: the local candidates waiting for the gateway, and whether a task sends them.
  std::deque<std::pair<std::weak_ptr<rtc::PeerConnection>, Json>> ice_out_;
  bool ice_out_sending_ = false;

  std::mutex hooks_mu_;
  SelfHook self_hook_;
  Self told_;
  bool told_any_ = false;
  SpeakingHook speaking_hook_;
  std::vector<std::string> spoke_;

  VoiceCounts voice_counts_;
  // The connections' network thread, made with the first connection.
  std::mutex loop_mu_;
  std::shared_ptr<rtc::GlibLoop> loop_;

  BackgroundTasks tasks_;
  std::unique_ptr<KeyframeGates> gates_;
  // The connection's statistics loop (conn_stats.cpp).
  std::unique_ptr<ConnStats> stats_;
  // Last, so they go first, while everything they use is still there.
  std::unique_ptr<AudioSide> audio_;
  std::unique_ptr<ShareSide> share_;
};

}  // namespace orvy::media
