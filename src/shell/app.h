// App: the one service bound to the page and the shell's state. It owns the Core, the engine,
// the analytics client, the upload registry and the share-frame hub, takes every page
// operation by name (Call), pushes every page event (EmitEvent), handles our URL scheme's
// links and the window and application events, and shuts the services down in order.
//
// Threads: page operations, local requests and background tasks call in from any thread;
// window and application events come on the main thread. The flags are atomic; mu_ (the App
// lock) guards the pending links, the browser steps' slots and the pairing code, and is held
// only for short reads and swaps, never while
// another lock is taken, a request runs or anything waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/tasks.h"
#include "core/core.h"
#include "media/engine/engine.h"
#include "platform/awake.h"
#include "platform/desktop.h"
#include "platform/notifier.h"
#include "shell/desktop/follower.h"
#include "shell/frame_hub.h"
#include "shell/local_routes.h"
#include "shell/operations.h"
#include "shell/ops/registry.h"
#include "shell/desktop/services.h"
#include "shell/ops/share_previews.h"
#include "shell/updates/updates.h"
#include "shell/uploads/uploads.h"
#include "shell/uploads/voice_notes.h"

namespace orvy::shell {

class StepSignal;
enum class StepKind;

// What App is built from; everything left empty gets this build's own.
struct AppDeps {
  core::CoreOptions core;  // its emit is App's
  std::shared_ptr<Analytics> analytics;
  // The media engine's replaceable parts (its sides, its clock).
  media::EngineOptions engine;
  std::unique_ptr<Watchers> watchers;  // this build's (the voice follower) when null
  // Keeps the screen awake for the follower (the session bus's when null).
  std::shared_ptr<platform::AwakeInhibitor> awake;
  const Operations* operations = nullptr;
  // Opens a server file for the local file route (the Core's OpenFile when empty).
  OpenFileFn open_file;
  // Nanoseconds since the Unix epoch.
  std::function<int64_t()> now_ns;
  // The GIF search service's API base (this build's when empty).
  std::string gif_api_base;
  // Shows a file in the file manager (the session bus's when empty).
  std::function<Status(const std::string& path)> reveal_file;
  // How long a browser step waits for the browser's redirect.
  std::chrono::milliseconds browser_wait = std::chrono::minutes(10);
  // Decides on and converts staged videos (this build's when null).
  std::shared_ptr<videoconv::Converter> converter;
  // The system's notifications (the session bus's when empty).
  platform::NotifierFactory notifier;
  // Seconds since the user's last input anywhere (the X server's when empty; 0: unknown).
  std::function<double()> since_input;
  // The game watcher's finder, made on its thread (the X11 finder when empty), and the
  // watchers' tickers (the steady clock's when empty).
  std::function<std::unique_ptr<platform::GameFinder>()> game_finder;
  TickerMaker ticker;
};

class App {
 public:
  // Builds everything in its order: the Core (emit = EmitEvent), the window's unfocused time
  // (now), the upload registry with its sweep of earlier runs' folders, the share-frame hub,
  // the engine, and the watchers. `events` is the page-event queue the desktop will attach.
  App(AppDeps deps, std::shared_ptr<platform::EventQueue> events);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- The bound service
  // One page operation by name; an unknown name is an error.
  Result<std::string> Call(const std::string& op, const Json& args);

  // ---- Page operations of start-up
  Json Boot();
  void ShowMain();
  void SetLanguage(std::string lang);

  // ---- Events and links
  // Pushes one page event; dropped until the desktop exists.
  void EmitEvent(const std::string& name, const Json& value);
  void HandleDeepLink(std::string_view link);
  // 24 lower-case hex digits from the secure random source.
  static Result<std::string> NewWindowKey();

  // ---- The desktop's side (start-up wires these)
  void SetDesktop(platform::Desktop* desktop);
  void SetMainWindow(platform::Window* window);
  // The single-instance claim, let go of for a restart into an update.
  void SetInstance(std::shared_ptr<platform::Instance> instance);
  // Before the desktop goes away: events are dropped and the window forgotten again.
  void DetachDesktop();
  bool MarkQuitting();
  bool quitting() const { return quitting_.load(); }
  void OnSecondLaunch(const std::vector<std::string>& args);
  void OnWindowFocus();
  void OnWindowBlur();
  // The cancellable close: outside a quit the window is hidden instead.
  bool HideInsteadOfClose();
  void OnWindowChanged();
  // The main window exists, is visible and is not minimised.
  bool MainWindowShown() const;
  platform::Middleware Assets();
  // Cancels the Core's long page work and the uploads, closes the engine, stops the
  // gateway, closes analytics. Runs once.
  void Shutdown();

  // ---- For the rest of the shell
  core::Core& core() { return *core_; }
  // What the table of page operations works with.
  const ops::Context& OpsContext() const { return ops_ctx_; }
  Analytics& analytics() { return *analytics_; }
  Engine& engine() { return *engine_; }
  // The engine itself, for its wiring and for tests that play its part.
  media::Engine& media_engine() { return *media_; }
  SharePreviews& previews() { return previews_; }
  Uploads& uploads() { return uploads_; }
  VoiceNotes& voice_notes() { return voice_notes_; }
  FrameHub& frames() { return frames_; }
  Follower& follower() { return *follow_; }
  Updates& updates() { return updates_; }
  PrefsFile prefs();
  // The running game (under the App lock): the page's Game, or null when none runs.
  Json RunningGame();
  std::string GameExe();
  // A token for the game watcher (activityWake); never waits.
  void WakeActivity() { watchers_->WakeActivity(); }
  // The Broadcast noise filter's state: none on this system. Kept under the App lock.
  Json ResetBroadcast();
  bool focused() const { return focused_.load(); }
  int64_t unfocused_at() const { return unfocused_at_.load(); }
  void SetFocused(bool focused);
  // What the updater's idle rule reads.
  WindowUse WindowUseNow();
  void UploadProgress(const std::string& id, const std::string& phase, int64_t done, int64_t total);
  // Posts a system notification; fails when notifications could not be started. Clicks come
  // back later, failures of the post are logged (notifications.cpp).
  Status PostNotification(const std::string& title, const std::string& body, const std::string& channel,
                          const std::string& thread);
  // The same, its failure logged once per new text.
  void ShowNotification(const std::string& title, const std::string& body, const std::string& channel,
                        const std::string& thread);
  // Runs fn on a task of its own. For work that ends by itself: the program waits for these
  // tasks after the shutdown order (and App when it goes); a loop for the whole run needs its
  // own stop.
  void Go(std::function<void()> fn);
  // Waits for the tasks started so far, and any they start.
  void WaitForTasks();
  // Tasks started and not yet let go.
  size_t TaskCount() const { return tasks_.size(); }

  // ---- Browser steps (browser_signin.cpp). Each holds its worker until the browser
  // answers, the step is cancelled or the wait runs out.
  Result<core::GoogleCode> GoogleCode(const std::string& server, const std::string& login_hint);
  struct PasskeyCode {
    std::string code;
    std::string verifier;
  };
  // `handoff` adds its keys to the hand-off body and asks the service.
  using HandoffFn = std::function<Result<core::Handoff>(std::map<std::string, std::string> fields)>;
  Result<PasskeyCode> PasskeyStep(const HandoffFn& handoff);
  // Fires the cancel of the running step of that kind, if any.
  void CancelStep(StepKind kind);

 private:
  // Makes the engine and ties it to the gateway, the page, analytics and the saved voice
  // settings.
  void InitVoice(media::EngineOptions options);
  // The engine's event sink: share frames go to the frame hub, every other event to the
  // page.
  void RelayVoiceEvent(const std::string& name, const Json& value);
  // Keeps the factory of the notifier, whose clicks and failures are tied to App. The first
  // notification makes and starts it (NotificationsOn): starting connects to the session bus
  // and asks the notification server, which the window's opening need not wait for.
  void StartDesktop(platform::NotifierFactory make);
  // Makes and starts the notifier once; whether it started.
  bool NotificationsOn();
  void NotifyFailed(const std::string& text);
  // Brings the window forward and, for a channel, tells the page to open it.
  void NotificationClicked(const std::string& channel, const std::string& thread);
  struct StepCode {
    std::string code;
    std::string redirect;
  };
  // One browser step: the listener, `start` asked for the page to open (given the redirect
  // address and the state), the browser, the wait.
  using StartFn = std::function<Result<std::string>(const std::string& redirect, const std::string& state)>;
  Result<StepCode> LoopbackCode(StepKind kind, const StartFn& start);
  std::shared_ptr<StepSignal>& SlotOf(StepKind kind);  // under mu_
  // Cancels the running browser steps and any started later: the shell is going.
  void CloseSteps();
  void ShowPairing(const std::string& code);
  // The game watcher's news: kept under the App lock, then "activity:game" to the page.
  void SetPlaying(Playing playing);
  ActivityDeps ActivityOf(AppDeps& deps);
  void HidePairing(const std::string& code);

  const Operations* ops_;
  std::function<int64_t()> now_ns_;
  std::function<double()> since_input_;
  std::shared_ptr<platform::Instance> instance_;  // read and written atomically
  std::shared_ptr<platform::EventQueue> events_;
  std::atomic<bool> has_desktop_{false};  // the framework application exists
  std::atomic<platform::Desktop*> desktop_{nullptr};
  std::atomic<platform::Window*> main_win_{nullptr};
  std::atomic<bool> quitting_{false};
  std::atomic<bool> focused_{false};
  std::atomic<int64_t> unfocused_at_{0};
  std::atomic<bool> answered_{false};  // the page has had a first answer
  std::once_flag shutdown_once_;

  std::unique_ptr<core::Core> core_;
  ops::Context ops_ctx_;  // set once in the constructor
  std::shared_ptr<Analytics> analytics_;
  Updates updates_;
  Uploads uploads_;
  VoiceNotes voice_notes_;
  FrameHub frames_;
  OpenFileFn open_file_;
  SharePreviews previews_;
  std::shared_ptr<media::Engine> media_;
  std::shared_ptr<Engine> engine_;  // media_ as the shell uses it
  // Shared with the engine's hooks, which may outlive App.
  std::shared_ptr<Follower> follow_;
  std::unique_ptr<Watchers> watchers_;
  platform::NotifierFactory make_notifier_;
  std::once_flag notifier_once_;
  std::unique_ptr<platform::Notifier> notifier_;  // made once under notifier_once_, let go first
  std::atomic<bool> notifications_on_{false};
  std::mutex notify_mu_;       // guards notify_failed_; a leaf
  std::string notify_failed_;  // the last failure logged

  // the App lock: pending_invite_, pending_app_, the step slots, pairing_, steps_closed_,
  // playing_, broadcast_
  std::mutex mu_;
  std::string pending_invite_;
  std::string pending_app_;
  std::shared_ptr<StepSignal> google_step_;   // the running Google step
  std::shared_ptr<StepSignal> passkey_step_;  // the running passkey step
  std::string pairing_;                       // the pairing code on screen, or ""
  bool steps_closed_ = false;                 // the shutdown has begun
  std::chrono::milliseconds browser_wait_;
  Playing playing_;
  // The Broadcast filter as last reported: installed, running, cleaning, mic, on its mic,
  // cleaned. Never anything but off here.
  struct BroadcastState {
    bool installed = false, running = false, cleaning = false;
    std::string mic;
    bool on_its_mic = false, cleaned = false;
  } broadcast_;

  // Finished tasks are joined as new ones start: a long run keeps only those still running.
  BackgroundTasks tasks_;
};

}  // namespace orvy::shell
