// Engine: the one media engine of the run. The shell makes it at start-up with the
// gateway's send function and the page-event sink, sets its other hooks, applies the saved
// voice settings and closes it at shutdown. It holds the call's state, the frame cipher,
// the voice settings and the two sides (audio, sharing), and reports its own state to the
// service ("VOICE_STATE"), the page ("voice:me", "voice:error") and the voice follower.
//
// The record lives here; each behaviour has a file of its own beside it: the reports
// (engine_reports.cpp), the settings (engine_settings.cpp), the leave and the end of a
// session (engine_leave.cpp).
//
// Locks (the full order is in engine_services.h): join_mu_ before the sides' operation
// locks before mu_; hooks_mu_ before mu_; mu_ before the FrameCrypt's lock. signals_->mu
// and the key-frame gates' locks are leaves.
//   mu_        fields_ and the sides' state
//   hooks_mu_  self_hook_, told_, told_any_, speaking_hook_, spoke_; the voice follower's
//              hooks are called with it held, so they must not call back into the engine's
//              hook setters, noteSelf or noteSpeaking
//   join_mu_   held for a whole join, leave, connection-failure handling and the leave of
//              Close; "VOICE_JOIN" and "VOICE_LEAVE" are sent and the leave cue plays out
//              under it
//   signals_   closed and the state-soon token, with the condition every wait uses
//
// Threads: every task the engine or a side starts (go) and the engine's timer thread are
// joined before the engine is destroyed. Close does not wait for them; the destructor does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/tasks.h"
#include "media/engine_gates.h"
#include "media/engine_services.h"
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
  // The network's test switches for the peer connections (addresses, loopback, tap).
  rtc::IceTransport::Options network;
  // Leaves the parity codec out of the connections.
  bool no_parity = false;
};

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
  // Leaves the current call with the leave cue.
  void Leave();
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
  Duration qualityEvery() const override { return kQualityEvery; }

  TimePoint now() override { return clock_->now(); }
  StopFn after(Duration d, std::function<void()> action) override { return clock_->after(d, std::move(action)); }
  void sleep(Duration d) override;
  bool pause(Duration d) override;
  bool closed() const override;
  void go(std::function<void()> fn) override { tasks_.Start(std::move(fn)); }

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
  struct Signals {
    std::mutex mu;
    std::condition_variable changed;
    bool closed = false;
    bool state_due = false;
  };

  Engine(SendFn send, EmitFn emit, EngineOptions options);
  void Start();
  void Stop();  // raises the stop signal
  void stateLoop();
  // Waits on the clock until d has passed, or until the engine closes when `closable`.
  bool WaitOn(Duration d, bool closable);

  // Under mu_.
  Self selfLocked() const;
  Json statePayloadLocked() const;
  Json mePayloadLocked() const;
  void sendStage(const Json& value);
  void endRejoinLocked();
  void stopRetryLocked();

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

  std::mutex hooks_mu_;
  SelfHook self_hook_;
  Self told_;
  bool told_any_ = false;
  SpeakingHook speaking_hook_;
  std::vector<std::string> spoke_;

  BackgroundTasks tasks_;
  std::unique_ptr<KeyframeGates> gates_;
  // Last, so they go first, while everything they use is still there.
  std::unique_ptr<AudioSide> audio_;
  std::unique_ptr<ShareSide> share_;
};

}  // namespace orvy::media
