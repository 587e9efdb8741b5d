// App: the one service bound to the page and the shell's state. It owns the Core, the engine,
// the analytics client, the upload registry and the share-frame hub, takes every page
// operation by name (Call), pushes every page event (EmitEvent), handles our URL scheme's
// links and the window and application events, and shuts the services down in order.
//
// Threads: page operations, local requests and background tasks call in from any thread;
// window and application events come on the main thread. The flags are atomic; mu_ (the App
// lock) guards the pending links and is held only for short reads and swaps, never while
// another lock is taken, a request runs or anything waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/core.h"
#include "media/engine.h"
#include "platform/desktop.h"
#include "shell/frame_hub.h"
#include "shell/local_routes.h"
#include "shell/operations.h"
#include "shell/ops/registry.h"
#include "shell/services.h"
#include "shell/updates.h"
#include "shell/uploads.h"

namespace orvy::shell {

// What App is built from; everything left empty gets this build's own.
struct AppDeps {
  core::CoreOptions core;  // its emit is App's
  std::shared_ptr<Analytics> analytics;
  // The media engine's replaceable parts (its sides, its clock).
  media::EngineOptions engine;
  std::unique_ptr<Watchers> watchers;
  const Operations* operations = nullptr;
  // Opens a server file for the local file route (the Core's OpenFile when empty).
  OpenFileFn open_file;
  // Nanoseconds since the Unix epoch.
  std::function<int64_t()> now_ns;
  // The GIF search service's API base (this build's when empty).
  std::string gif_api_base;
  // Shows a file in the file manager (the session bus's when empty).
  std::function<Status(const std::string& path)> reveal_file;
  // Decides on and converts staged videos (this build's when null).
  std::shared_ptr<videoconv::Converter> converter;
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
  platform::Middleware Assets();
  // Cancels the Core's long page work and the uploads, closes the engine, stops the
  // gateway, closes analytics. Runs once.
  void Shutdown();

  // ---- For the rest of the shell
  core::Core& core() { return *core_; }
  // What the table of page operations works with.
  const ops::Context& OpsContext() const { return ops_ctx_; }
  Analytics& analytics() { return *analytics_; }
  media::Engine& engine() { return *engine_; }
  Uploads& uploads() { return uploads_; }
  FrameHub& frames() { return frames_; }
  Updates& updates() { return updates_; }
  PrefsFile prefs();
  bool focused() const { return focused_.load(); }
  int64_t unfocused_at() const { return unfocused_at_.load(); }
  void SetFocused(bool focused);
  void UploadProgress(const std::string& id, const std::string& phase, int64_t done, int64_t total);
  // Runs fn on a task of its own. For work that ends by itself: the program waits for these
  // tasks after the shutdown order (and App when it goes); a loop for the whole run needs its
  // own stop.
  void Go(std::function<void()> fn);
  // Waits for the tasks started so far, and any they start.
  void WaitForTasks();

 private:
  // Makes the engine and ties it to the gateway, the page, analytics and the saved voice
  // settings.
  void InitVoice(media::EngineOptions options);
  // The engine's event sink: share frames go to the frame hub, every other event to the
  // page.
  void RelayVoiceEvent(const std::string& name, const Json& value);

  const Operations* ops_;
  std::function<int64_t()> now_ns_;
  std::shared_ptr<platform::EventQueue> events_;
  std::atomic<bool> has_desktop_{false};  // the framework application exists
  std::atomic<platform::Desktop*> desktop_{nullptr};
  std::atomic<platform::Window*> main_win_{nullptr};
  std::atomic<bool> quitting_{false};
  std::atomic<bool> focused_{false};
  std::atomic<int64_t> unfocused_at_{0};
  std::once_flag shutdown_once_;

  std::unique_ptr<core::Core> core_;
  ops::Context ops_ctx_;  // set once in the constructor
  std::shared_ptr<Analytics> analytics_;
  Updates updates_;
  Uploads uploads_;
  FrameHub frames_;
  OpenFileFn open_file_;
  std::shared_ptr<media::Engine> engine_;
  std::unique_ptr<Watchers> watchers_;

  std::mutex mu_;  // the App lock: pending_invite_, pending_app_
  std::string pending_invite_;
  std::string pending_app_;

  std::mutex tasks_mu_;  // guards tasks_; a leaf
  std::vector<std::thread> tasks_;
};

}  // namespace orvy::shell
