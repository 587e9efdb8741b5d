// The GTK 3 + WebKitGTK desktop, shared by its few source files. Nothing outside
// src/platform includes this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/caret_rest.h"
#include "platform/desktop.h"
#include "platform/main_queue.h"
#include "platform/quit.h"
#include "platform/request_runner.h"
#include "platform/window_state.h"
#include "platform/worker_pool.h"

namespace orvy::platform::gtk {

// The registered GApplication of the running instance and the signal catchers. Its handlers
// run on the main loop; what arrives before the desktop sets them is kept for it.
class InstanceImpl final : public Instance {
 public:
  ~InstanceImpl() override;

  void SetHandlers(std::function<void(std::vector<std::string>)> command_line,
                   std::function<void(std::string)> open, std::function<void()> activate,
                   std::function<void(const char*)> quit);
  void ClearHandlers();
  void Release() override;
  void Reclaim() override;

  // Called from GLib's callbacks.
  void CommandLine(std::vector<std::string> args);
  void Open(std::string url);
  void Activate();
  void QuitSignal(const char* why);

  GApplication* app = nullptr;  // null without a session bus
  std::vector<guint> signal_sources;

 private:
  std::function<void(std::vector<std::string>)> on_command_line_;
  std::function<void(std::string)> on_open_;
  std::function<void()> on_activate_;
  std::function<void(const char*)> on_quit_;
  std::vector<std::vector<std::string>> early_command_lines_;
  std::vector<std::string> early_opens_;
  bool early_activate_ = false;
  const char* early_quit_ = nullptr;
};

class GtkDesktop;

// A page's message that waits for its answer: its request for the next batch of events, or
// one of its calls. Main thread only. It keeps the reply alone, never the script context
// the message came in.
struct PageAsk {
  explicit PageAsk(WebKitScriptMessageReply* reply);  // takes a reference
  ~PageAsk();  // unanswered, the page's request fails
  PageAsk(const PageAsk&) = delete;
  PageAsk& operator=(const PageAsk&) = delete;

  // Answers with the text; at most once. The text goes as the reply's error message, marked
  // with kAnswerMark, which the page's bridge takes for the answer: a reply as a script value
  // would have to be made in the script context WebKit keeps for the page's messages, which
  // WebKit replaces when it idles; a value made in any other (one of ours, or one it has let
  // go) corrupts the script engine's memory ("pas panic: deallocation did fail"). Text makes
  // no script value on our side at all.
  void Answer(const std::string& text);

  WebKitScriptMessageReply* reply;
};

inline constexpr std::string_view kAnswerMark = "orvy:";

// The caret's rest on the main thread, from GTK's start to the desktop's end (gtk_caret.cpp).
class GtkCaretRest {
 public:
  GtkCaretRest();
  ~GtkCaretRest();
  GtkCaretRest(const GtkCaretRest&) = delete;
  GtkCaretRest& operator=(const GtkCaretRest&) = delete;

 private:
  static void OnEvent(GdkEvent* event, gpointer self);
  static gboolean OnTimer(gpointer self);
  void Arm();
  void Rest();
  void Blink();

  GtkSettings* settings_ = nullptr;
  std::optional<CaretRest> rest_;
  bool hooked_ = false;
  guint timer_ = 0;
  int desktop_blink_ms_ = 1200;
};

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkDesktop* desktop, const WindowOptions& options);
  ~GtkWindowImpl() override;

  void Show() override;
  void Hide() override;
  void Minimise() override;
  void Unminimise() override;
  void Focus() override;
  void Close() override;
  bool Visible() const override { return visible_.load(); }
  bool Minimised() const override { return flags_minimised_.load(); }
  void On(WindowEvent event, std::function<void()> handler) override;
  void OnClosing(std::function<bool()> hook) override;

  // Main thread.
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  GtkDesktop* desktop() const { return desktop_; }
  void Destroy();

  // Main thread, for the desktop's events (gtk_events.cpp): the page's request for the next
  // batch, and whether the batch with the pages went to this one, which its next request ends.
  std::unique_ptr<PageAsk> events_ask;
  bool events_owed = false;

 private:
  void ForgetPage();
  void Fire(WindowEvent event);
  void SetUp(const WindowOptions& options);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static void OnShow(GtkWidget*, gpointer self);
  static void OnHide(GtkWidget*, gpointer self);
  static void OnActive(GObject*, GParamSpec*, gpointer self);
  static gboolean OnState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void OnLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnCrash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  GtkDesktop* desktop_;
  GtkWidget* window_ = nullptr;  // main thread; null once destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // the page's own: its bridge and its events
  std::string url_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> flags_minimised_{false};
  WindowFlags flags_;   // main thread
  bool active_ = false;  // main thread
  int reloads_ = 0;      // main thread: page loads after its process ended

  std::mutex mu_;  // guards handlers_ and closing_; never held while one runs
  std::map<WindowEvent, std::vector<std::function<void()>>> handlers_;
  std::function<bool()> closing_;
};

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop(std::shared_ptr<InstanceImpl> instance, AppOptions options);
  ~GtkDesktop() override;
  Status Init();

  Window* CreateWindow(const WindowOptions& options) override;
  void Emit(std::string name, std::string json) override;
  bool RunOnMain(std::function<void()> fn) override;
  Result<std::string> SaveFile(const SaveDialogOptions& options) override;
  Status OpenExternal(const std::string& url) override;
  SheetHost& Sheets() override { return *sheets_; }
  Status Run() override;
  void Quit() override;

  // For the windows and the scheme handler (main thread unless said otherwise).
  const std::shared_ptr<MainQueue>& main() const { return main_; }
  const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }
  WebKitWebContext* context() const { return context_; }
  // Whether GL is drawn on the CPU here, decided once at Init.
  bool softwareGl() const { return software_gl_; }
  RequestRunner& requests() { return *requests_; }
  bool quitting() const { return quit_.quitting(); }
  void RequestQuit(const char* why);
  void OpenOutside(const std::string& url);  // any thread
  void TrackRequest(const std::shared_ptr<Cancellation>& gone);
  void CancelRequests();  // the page went away
  GtkWindow* main_window() const;
  // What an app window is put over: our focused window, else the main one; null when none.
  GtkWindow* SheetAnchor() const;
  const AppOptions& options() const { return options_; }

  // Events to the page (gtk_events.cpp). A window's page gets its bridge, its script and its
  // way of asking for events from its own content manager.
  WebKitUserContentManager* NewPageContent(GtkWindowImpl* window);
  // The window's page is gone: a new one was committed, its process ended, or the window goes.
  void PageGone(GtkWindowImpl* window);

 private:
  void DrainEvents();
  void PageAsks(GtkWindowImpl* window, std::unique_ptr<PageAsk> ask);
  void DropCalls(GtkWindowImpl* window);
  void BatchDone(GtkWindowImpl* window);
  static gboolean OnEventsAsked(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer window);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer window);

  std::shared_ptr<InstanceImpl> instance_;
  AppOptions options_;
  std::shared_ptr<MainQueue> main_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<EventQueue> events_;
  // Page operations and local requests wait on the network at times; each kind has its own
  // threads, so that slow operations never hold up the page's files.
  WorkerPool operations_{64};
  WorkerPool requests_pool_{32};
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<RequestRunner> requests_;
  std::unique_ptr<SheetHost> sheets_;  // let go before the windows
  QuitSequence quit_;
  WebKitWebContext* context_ = nullptr;
  bool software_gl_ = false;
  std::unique_ptr<GtkCaretRest> caret_;
  // The page's calls waiting for their worker's answer, by number (main thread). Workers
  // hold the number only, so that no script object is ever released off the main thread,
  // and a page that goes has its calls dropped before its view is.
  struct PendingCall {
    GtkWindowImpl* window;
    std::unique_ptr<PageAsk> ask;
  };
  std::map<uint64_t, PendingCall> calls_;
  uint64_t next_call_ = 1;
  size_t owed_ = 0;  // main thread: pages that got the batch in flight and have not asked again
  GMainLoop* loop_ = nullptr;
  bool ran_ = false;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;  // main thread

  std::mutex requests_mu_;  // guards pending_
  std::vector<std::weak_ptr<Cancellation>> pending_;
};

// The app windows (gtk_sheet.cpp).
std::unique_ptr<SheetHost> NewSheetHost(GtkDesktop* desktop);
// The scheme handler for our origin (gtk_scheme.cpp).
void ServeSchemeRequest(GtkDesktop* desktop, WebKitURISchemeRequest* request);
// The page's side of the bridge (bridge_script.cpp).
extern const char kBridgeScript[];

}  // namespace orvy::platform::gtk
