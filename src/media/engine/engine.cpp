#include "media/engine/engine.h"

#include <algorithm>

#include "media/sides/absent_sides.h"
#include "media/engine/conn_stats.h"

namespace orvy::media {

namespace {

std::shared_ptr<EngineClock> ClockOf(const EngineOptions& o) {
  return o.clock ? o.clock : std::make_shared<SystemClock>();
}

}  // namespace

std::shared_ptr<Engine> NewEngine(SendFn send, EmitFn emit, EngineOptions options) {
  std::shared_ptr<Engine> e(new Engine(std::move(send), std::move(emit), std::move(options)));
  e->Start();
  return e;
}

// The construction: the frame cipher on the engine's clock, the default settings, the
// record's defaults, the key-frame gates (built before the sides, so that a side finds every
// service in place even in its constructor), the sides (the audio side makes its gate and
// mixer), and a fresh sound budget. The loops start in Start, once the object is whole.
Engine::Engine(SendFn send, EmitFn emit, EngineOptions options)
    : send_(std::move(send)),
      emit_(std::move(emit)),
      options_(std::move(options)),
      clock_(ClockOf(options_)),
      own_clock_(options_.clock ? nullptr : static_cast<SystemClock*>(clock_.get())),
      crypt_([clock = clock_] { return clock->now(); }) {
  fields_.settings = DefaultVoiceSettings();
  fields_.gateway_ready = [] { return true; };
  fields_.share_max = 1;
  gates_ = std::make_unique<KeyframeGates>(*clock_, *this);
  audio_ = options_.audio ? options_.audio(*this) : MakeAbsentAudio(*this);
  share_ = options_.share ? options_.share(*this) : MakeAbsentShare(*this);
  std::shared_ptr<EngineClock> ticks = options_.stats_clock ? options_.stats_clock : clock_;
  stats_ = std::make_unique<ConnStats>(
      *this,
      [this] {
        return Played{voice_counts_.decoded.load(), voice_counts_.concealed.load(), voice_counts_.repaired.load(),
                      audio_->starvedVoices()};
      },
      [this, ticks](Duration d) { return WaitOn(*ticks, d, true); }, [ticks] { return ticks->now(); });
  std::lock_guard lock(mu_);
  audio_->forgetSoundLocked();
}

// The engine's tasks for its life, in their order: the level loop, the state loop, the
// connection's statistics, the device watchdog and the sound loop.
void Engine::Start() {
  goNamed("voice-levels", [this] { audio_->levelLoop(); });
  goNamed("voice-state", [this] { stateLoop(); });
  goNamed("voice-stats", [this] { stats_->loop(); });
  goNamed("voice-devices", [this] { audio_->watchAudio(); });
  goNamed("voice-sound", [this] { audio_->soundLoop(); });
}

Engine::~Engine() {
  Stop();
  // A share still running has tasks that end only with it.
  bool sharing = false;
  {
    std::lock_guard lock(mu_);
    sharing = share_->stateLocked().sharing;
  }
  if (sharing) share_->stopShare(false);
  // Its readers end with it, and no handler of it runs once it is closed.
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    // A rejoin's timers must not fire into a gone engine.
    endRejoinLocked();
    pc = std::move(fields_.pc);
    fields_.pc = nullptr;
  }
  if (pc) (void)pc->Close();
  tasks_.JoinAll();
  // Timer actions may start tasks of their own until the timer thread has ended.
  if (own_clock_ != nullptr) own_clock_->Stop();
  tasks_.JoinAll();
}

void Engine::Stop() {
  {
    std::lock_guard lock(signals_->mu);
    signals_->closed = true;
    // Under the lock: a wait that has left takes its wake with it.
    for (std::condition_variable* wait : signals_->waits) wait->notify_all();
  }
  signals_->changed.notify_all();
  audio_->wakeLevelLoop();
}

void Engine::Close() {
  if (close_started_.exchange(true)) return;
  Stop();
  std::unique_lock join(join_mu_, std::try_to_lock);
  if (join.owns_lock()) {
    leave(true);
    join.unlock();
  }
  audio_->StopMicTest();
  audio_->closeDevices();
}

bool Engine::closed() const {
  std::lock_guard lock(signals_->mu);
  return signals_->closed;
}

// ---- Hooks in

void Engine::SetGatewayReady(std::function<bool()> ready) {
  std::lock_guard lock(mu_);
  fields_.gateway_ready = ready ? std::move(ready) : [] { return true; };
}

void Engine::SetReporter(Reporter reporter) {
  std::lock_guard lock(mu_);
  fields_.report = std::move(reporter);
}

void Engine::SetCounter(Counter counter) {
  std::lock_guard lock(mu_);
  fields_.count = std::move(counter);
}

void Engine::SetSelfHook(SelfHook hook) {
  {
    std::lock_guard lock(hooks_mu_);
    self_hook_ = std::move(hook);
    told_any_ = false;
  }
  noteSelf();
}

void Engine::SetSpeakingHook(SpeakingHook hook) {
  std::lock_guard lock(hooks_mu_);
  speaking_hook_ = std::move(hook);
  spoke_.clear();
}

Self Engine::selfLocked() const {
  AudioState a = audio_->stateLocked();
  ShareState s = share_->stateLocked();
  return Self{fields_.channel_id, a.self_mute, a.self_deaf, s.sharing, s.watching};
}

void Engine::noteSelf() {
  std::lock_guard hooks(hooks_mu_);
  Self now;
  {
    std::lock_guard lock(mu_);
    now = selfLocked();
  }
  if (!self_hook_ || (told_any_ && told_ == now)) return;
  told_ = now;
  told_any_ = true;
  self_hook_(now);
}

void Engine::noteSpeaking(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::lock_guard hooks(hooks_mu_);
  if (!speaking_hook_ || keys == spoke_) return;
  spoke_ = keys;
  speaking_hook_(keys);
}

// ---- The state loop

void Engine::stateSoon() {
  {
    std::lock_guard lock(signals_->mu);
    signals_->state_due = true;
  }
  signals_->changed.notify_all();
}

void Engine::stateLoop() {
  for (;;) {
    {
      std::unique_lock lock(signals_->mu);
      signals_->changed.wait(lock, [&] { return signals_->closed || signals_->state_due; });
      if (signals_->closed) return;
      signals_->state_due = false;
    }
    sendState();
    emitMe();
  }
}

std::string Engine::Channel() {
  std::lock_guard lock(mu_);
  return fields_.channel_id;
}

// ---- Time

bool Engine::WaitOn(EngineClock& clock, Duration d, bool closable) {
  if (&clock == own_clock_) {
    // On the engine's own clock the wait keeps its deadline itself: through the timer
    // thread each tick of a loop woke that thread twice (at the new timer and at its
    // deadline) besides the loop, about two thirds of an idle client's wake-ups.
    const TimePoint at = own_clock_->now() + std::max(d, Duration::zero());
    std::condition_variable wake;
    std::unique_lock lock(signals_->mu);
    signals_->waits.insert(&wake);
    const bool stopped = wake.wait_until(lock, at, [&] { return closable && signals_->closed; });
    signals_->waits.erase(&wake);
    return !stopped;
  }
  struct Wait {
    std::condition_variable wake;
    bool fired = false;  // under the signals' lock
  };
  auto wait = std::make_shared<Wait>();
  std::shared_ptr<Signals> signals = signals_;
  StopFn stop = clock.after(d, [signals, wait] {
    {
      std::lock_guard lock(signals->mu);
      wait->fired = true;
    }
    wait->wake.notify_one();
  });
  bool passed = false;
  {
    std::unique_lock lock(signals_->mu);
    signals_->waits.insert(&wait->wake);
    wait->wake.wait(lock, [&] { return wait->fired || (closable && signals_->closed); });
    signals_->waits.erase(&wait->wake);
    passed = wait->fired && !(closable && signals_->closed);
  }
  if (!passed) stop();
  return passed;
}

void Engine::sleep(Duration d) { WaitOn(d, false); }

bool Engine::pause(Duration d) { return WaitOn(d, true); }

// ---- The connection

std::optional<bwe::Snapshot> Engine::estimate() {
  std::shared_ptr<bwe::Estimator> est;
  {
    std::lock_guard lock(mu_);
    est = fields_.est;
  }
  if (!est) return std::nullopt;
  return est->Snapshot();
}

void Engine::resetEstimate(int64_t bps) {
  std::shared_ptr<bwe::Estimator> est;
  {
    std::lock_guard lock(mu_);
    est = fields_.est;
  }
  if (est) est->Reset(bps);
}

InboundCounts Engine::inboundCounts(const std::shared_ptr<rtc::PeerConnection>& pc) {
  return pc ? ReadInbound(*pc) : InboundCounts{};
}

}  // namespace orvy::media
