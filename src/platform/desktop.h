// The desktop web-view framework: one application per process hosting the page in a web
// view, the service bound to it, events pushed to it, window and application events, a
// save dialog, main-thread calls and the quit path. The Linux implementation is GTK 3 with
// WebKitGTK (CreateDesktop); FakeDesktop (platform/fake_desktop.h) stands in for it in tests.
//
// Threads: the desktop's event loop owns the thread that created it (the main thread).
// Hooks and window events are called there. Page operations and local requests run on
// worker threads. Every method of Desktop and Window may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "platform/event_queue.h"
#include "platform/http.h"

namespace orvy::platform {

class EmbeddedFiles;

// ---- Single instance -------------------------------------------------------------------

// This process's claim to be the one running instance. Opaque; CreateDesktop takes it.
class Instance {
 public:
  virtual ~Instance() = default;
  // Lets go of the claim, so that a process started next becomes the running instance (a
  // restart into an update). Reclaim takes it back when that process could not be started.
  // Either may be called from any thread.
  virtual void Release() {}
  virtual void Reclaim() {}
};

struct InstanceClaim {
  // Another process is the running instance and got this one's arguments; this process
  // should end now with exit_code, touching nothing else.
  bool forwarded = false;
  int exit_code = 0;
  std::shared_ptr<Instance> instance;  // set when this process is the running instance
};

// Decides single-instance through the session bus, before anything else of the program
// starts: a second launch hands its arguments to the first and is told to exit. Without a
// session bus the process runs on its own (logged). Also catches SIGTERM, SIGINT and SIGHUP
// from here on; they quit the desktop once its loop runs.
InstanceClaim ClaimInstance(const std::string& app_id, int argc, char** argv);

// ---- The bound service -----------------------------------------------------------------

// One page operation: its name and its positional arguments (a JSON array). Returns the
// result as JSON text ("" for none), or an error, which reaches the page as its text with
// any APIError's fields as the cause. Called on worker threads, any number at once.
using ServiceCall = std::function<Result<std::string>(const std::string& op, const nlohmann::ordered_json& args)>;

// ---- Windows ---------------------------------------------------------------------------

enum class WindowEvent { focus, blur, show, hide, minimise, unminimise, restore };

struct Rgba {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string name = "main";
  std::string title;
  std::string url = "/";  // a path under our origin
  int width = 1024, height = 768;
  int min_width = 0, min_height = 0;
  int max_width = 0, max_height = 0;  // 0: no bound
  bool resizable = true;
  bool frameless = false;
  enum class Start { normal, hidden, minimised } start = Start::normal;
  Rgba background;
};

class Window {
 public:
  virtual ~Window() = default;

  // These run on the main thread; from another thread they wait for it.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void Focus() = 0;
  // As the user's close button: the closing hook decides.
  virtual void Close() = 0;

  virtual bool Visible() const = 0;
  virtual bool Minimised() const = 0;

  // Plain handlers, called on the main thread in the order subscribed.
  virtual void On(WindowEvent event, std::function<void()> handler) = 0;
  // The cancellable hook before the window closes: false cancels the close. Outside a quit a
  // close that is not cancelled hides the window: it lives as long as the application.
  virtual void OnClosing(std::function<bool()> hook) = 0;
};

// ---- App windows -----------------------------------------------------------------------

// An app's web page in a small window over ours (a sheet), kept wholly apart from our page:
// web storage of its own, no bridge, no way to our scheme, and links of our URL scheme
// swallowed (the sheet closes, the link goes nowhere). Open and Close only post to the main
// thread and return at once.
class SheetHost {
 public:
  virtual ~SheetHost() = default;
  // Opens `url` (http or https) under `key`; a sheet open under the key is replaced. Nothing
  // opens while no window of ours exists to hold it.
  virtual void Open(const std::string& key, const std::string& url) = 0;
  // Closes the sheet of `key`; an unknown key does nothing.
  virtual void Close(const std::string& key) = 0;
};

// ---- The application -------------------------------------------------------------------

struct SaveDialogOptions {
  std::string title;         // "" for the toolkit's own
  std::string file_name;     // proposed name
  std::string folder;        // "" for the toolkit's choice
  bool create_folders = true;
  struct Filter {
    std::string name;                  // "JSON files"
    std::vector<std::string> patterns;  // "*.json"
  };
  std::vector<Filter> filters;
};

struct AppOptions {
  std::string name = "Orvy";
  std::string description;
  std::string icon_png;  // the application icon as PNG bytes; "" for none

  ServiceCall service;  // the one bound service

  // The embedded assets (must outlive the desktop), served at our origin, with the
  // middleware ahead of them: it sees every request for the page's files and routes.
  const EmbeddedFiles* assets = nullptr;
  Middleware middleware;

  // The quit hook runs first on every quit (false keeps the application running); then the
  // windows close, the loop ends and the shutdown hook runs, once, before Run returns.
  std::function<bool()> on_quit;
  std::function<void()> on_shutdown;

  // A second launch: its arguments without the program name.
  std::function<void(std::vector<std::string> args)> on_second_launch;
  // The application was asked to open a URL, or to come forward with nothing to open.
  std::function<void(std::string url)> on_open_url;
  std::function<void()> on_reopen;

  // Events for the page; the desktop attaches it (a fresh queue when null).
  std::shared_ptr<EventQueue> events;

  // Where the web view keeps the page's storage; "" keeps nothing past the run.
  std::string storage_dir;
  // Where the app windows keep theirs, apart from the page's; "" keeps nothing.
  std::string sheet_storage_dir;
  // Tests only: a certificate (PEM) the app windows trust for 127.0.0.1.
  std::string sheet_test_certificate;

  // How outside links are opened; null for the system's handler.
  std::function<void(const std::string& url)> open_external;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // A web-view window showing the page at options.url. The desktop owns it; it lives until
  // the desktop ends.
  virtual Window* CreateWindow(const WindowOptions& options) = 0;

  // Pushes one named event with one JSON value to the page (through options.events). While
  // the page is behind, a call from another thread than the main one may wait (see
  // EventQueue); quitting ends the wait.
  virtual void Emit(std::string name, std::string json) = 0;

  // Runs fn on the main thread and waits for it; on the main thread it runs at once. False
  // when it cannot run any more (the loop has ended).
  virtual bool RunOnMain(std::function<void()> fn) = 0;

  // Shows a save dialog and waits for the user. The chosen path, or "" when cancelled.
  virtual Result<std::string> SaveFile(const SaveDialogOptions& options) = 0;

  // Hands an address to the system's handler for its scheme, without waiting.
  virtual Status OpenExternal(const std::string& url) = 0;

  // The app windows over ours; lives as long as the desktop.
  virtual SheetHost& Sheets() = 0;

  // Runs the event loop until the application quits. Called once, on the main thread.
  virtual Status Run() = 0;
  // Asks the application to quit (the same path as Ctrl+Q and the termination signals).
  virtual void Quit() = 0;
};

// The GTK 3 + WebKitGTK desktop. `instance` comes from ClaimInstance (null: no single
// instance). Fails when there is no display.
Result<std::unique_ptr<Desktop>> CreateDesktop(std::shared_ptr<Instance> instance, AppOptions options);

}  // namespace orvy::platform
