/*
 * Plays the desktop in memory, with no event loop: window calls change flags and run the
 * subscribed handlers on the calling thread, and the outside effects are written to lists a test
 * can read. Page calls and fetches go through a real Bridge and RequestRunner over a worker pool,
 * and the caller waits for the answer. Events pass through the real EventQueue, with Deliver in
 * the page's place. Run sleeps until Quit has closed the windows, then detaches the queue and runs
 * the shutdown hook.
 */
#include "platform/fake_desktop.h"

#include <future>

#include "platform/bridge.h"
#include "platform/navigation.h"
#include "platform/origin.h"
#include "platform/quit.h"
#include "platform/request_runner.h"
#include "platform/worker_pool.h"

namespace orvy::platform {

// ---- FakeWindow ------------------------------------------------------------------------

FakeWindow::FakeWindow(WindowOptions options)
    : options_(std::move(options)),
      visible_(options_.start != WindowOptions::Start::hidden),
      minimised_(options_.start == WindowOptions::Start::minimised) {}

void FakeWindow::Record(const char* call) {
  std::lock_guard lock(mu_);
  calls_.emplace_back(call);
}

void FakeWindow::Show() {
  Record("show");
  // The call is recorded even when nothing changes, but handlers run only on a real change: a
  // second Show adds "show" to the calls and fires no event.
  if (!Visible()) Simulate(WindowEvent::show);
}

void FakeWindow::Hide() {
  Record("hide");
  if (Visible()) Simulate(WindowEvent::hide);
}

void FakeWindow::Minimise() {
  Record("minimise");
  if (!Minimised()) Simulate(WindowEvent::minimise);
}

void FakeWindow::Unminimise() {
  Record("unminimise");
  if (Minimised()) {
    Simulate(WindowEvent::unminimise);
    // One call fires two events, unminimise and then restore, so a handler of either hears of it.
    Simulate(WindowEvent::restore);
  }
}

void FakeWindow::Focus() {
  Record("focus");
  Simulate(WindowEvent::focus);
}

void FakeWindow::Close() {
  Record("close");
  UserClose();
}

bool FakeWindow::Visible() const {
  std::lock_guard lock(mu_);
  return visible_ && !closed_;
}

bool FakeWindow::Minimised() const {
  std::lock_guard lock(mu_);
  return minimised_;
}

void FakeWindow::On(WindowEvent event, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  handlers_[event].push_back(std::move(handler));
}

void FakeWindow::OnClosing(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  closing_ = std::move(hook);
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Sets the state first, so that a handler already sees the new value. The handlers are copied and
// run with mu_ released, because they may call methods of this window that take it. After a quit
// has closed the window, nothing changes and no handler runs.
void FakeWindow::Simulate(WindowEvent event) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    switch (event) {
      case WindowEvent::show: visible_ = true; break;
      case WindowEvent::hide: visible_ = false; break;
      case WindowEvent::minimise: minimised_ = true; break;
      case WindowEvent::unminimise: minimised_ = false; break;
      default: break;
    }
    if (auto it = handlers_.find(event); it != handlers_.end()) run = it->second;
  }
  for (auto& fn : run) fn();
}

bool FakeWindow::UserClose() {
  std::function<bool()> hook;
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    hook = closing_;
  }
  // The hook runs without mu_, so it may use the window. A window without a hook can be closed.
  if (hook && !hook()) return false;
  // As the real one: outside a quit a window that may close is hidden, not destroyed.
  if (Visible()) Simulate(WindowEvent::hide);
  return true;
}

bool FakeWindow::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- FakeDesktop -----------------------------------------------------------------------

struct FakeDesktop::State {
  // Member order matters: bridge and requests are given the address of pool, and events is chosen
  // from options, so those must be declared, and thereby built, first.
  explicit State(AppOptions o)
      : options(std::move(o)), events(options.events ? options.events : std::make_shared<EventQueue>()),
        bridge(options.service, &pool), requests(options, &pool) {}

  AppOptions options;
  std::shared_ptr<EventQueue> events;
  WorkerPool pool{8};
  Bridge bridge;
  RequestRunner requests;
  QuitSequence quit;
  FakeSheetHost sheets;

  // mu guards everything below.
  mutable std::mutex mu;
  std::condition_variable quit_begun;
  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::vector<PageEvent> delivered;
  std::vector<SaveDialogOptions> save_dialogs;
  Result<std::string> save_answer = std::string();
  std::vector<std::string> outside;
  int shutdowns = 0;

  // The page handles each batch at once.
  void Deliver() {
    // Loops because events that arrive during a batch bring no wake of their own; Handled reports
    // them instead. If another thread has a batch in flight, Take gives nothing and this call
    // returns, leaving the rest to that thread.
    for (;;) {
      auto batch = events->Take();
      if (batch.empty()) return;
      {
        std::lock_guard lock(mu);
        for (auto& e : batch) delivered.push_back(std::move(e));
      }
      if (!events->Handled()) return;
    }
  }
};

FakeDesktop::FakeDesktop(AppOptions options) : s_(std::make_unique<State>(std::move(options))) {
  State* s = s_.get();
  // The constructing thread becomes the queue's consumer, so its own Push never waits for room.
  // The wake runs Deliver directly on whichever thread pushed.
  s->events->Attach([s] { s->Deliver(); });
}

FakeDesktop::~FakeDesktop() {
  // Detaching comes first, so that a producer waiting in Push is let go before the pool is
  // stopped.
  s_->events->Detach();
  s_->pool.Stop();
}

Window* FakeDesktop::CreateWindow(const WindowOptions& options) {
  std::lock_guard lock(s_->mu);
  // Windows are held by pointer and never removed, so the returned address stays good as the
  // vector grows, until the desktop is destroyed.
  s_->windows.push_back(std::make_unique<FakeWindow>(options));
  return s_->windows.back().get();
}

void FakeDesktop::Emit(std::string name, std::string json) { s_->events->Push(std::move(name), std::move(json)); }

bool FakeDesktop::RunOnMain(std::function<void()> fn) {
  // Runs on the caller's thread, whichever it is, and before any return.
  fn();
  return true;
}

Result<std::string> FakeDesktop::SaveFile(const SaveDialogOptions& options) {
  std::lock_guard lock(s_->mu);
  s_->save_dialogs.push_back(options);
  return s_->save_answer;
}

Status FakeDesktop::OpenExternal(const std::string& url) {
  // An address without a scheme is refused and does not show up in opened_outside.
  if (OriginOf(url).scheme.empty()) return Error("cannot open " + url + ": not an address");
  std::lock_guard lock(s_->mu);
  s_->outside.push_back(url);
  return Ok();
}

FakeSheetHost& FakeDesktop::Sheets() { return s_->sheets; }

Status FakeDesktop::Run() {
  {
    std::unique_lock lock(s_->mu);
    // The condition is tested before the first sleep, so a Quit that came before Run still ends
    // it.
    s_->quit_begun.wait(lock, [&] { return s_->quit.quitting(); });
  }
  // From here on events are dropped, including those the shutdown hook pushes.
  s_->events->Detach();
  s_->quit.Shutdown([&] {
    {
      std::lock_guard lock(s_->mu);
      ++s_->shutdowns;
    }
    if (s_->options.on_shutdown) s_->options.on_shutdown();
  });
  return Ok();
}

void FakeDesktop::Quit() {
  // The quit hook is handed over before mu is taken, so it may call the desktop's methods. When
  // Begin answers false, the windows stay open.
  if (!s_->quit.Begin(s_->options.on_quit)) return;
  std::lock_guard lock(s_->mu);
  for (auto& w : s_->windows) {
    // Locks are taken in the order desktop, then window. The flags are set directly, so neither
    // the closing hook nor the hide handlers run.
    std::lock_guard window_lock(w->mu_);
    w->closed_ = true;
    w->visible_ = false;
  }
  s_->quit_begun.notify_all();
}

std::string FakeDesktop::CallPage(const std::string& message) {
  std::promise<std::string> reply;
  auto future = reply.get_future();
  // The callback refers to a local promise; that holds because this function does not return
  // before the reply is set.
  s_->bridge.Handle(message, [&reply](std::string r) { reply.set_value(std::move(r)); });
  return future.get();
}

HttpResponse FakeDesktop::Fetch(HttpRequest request) {
  // Fills in what a test left out: a request with neither path nor URL becomes a GET of kAppUrl
  // with an empty body.
  if (request.path.empty()) SplitRequestUrl(request.url.empty() ? std::string(kAppUrl) : request.url, request);
  if (request.method.empty()) request.method = "GET";
  if (!request.body) request.body = ViewSource("");
  std::promise<HttpResponse> answer;
  auto future = answer.get_future();
  s_->requests.Start(std::make_shared<HttpRequest>(std::move(request)),
                     [&answer](HttpResponse r) { answer.set_value(std::move(r)); });
  HttpResponse r = future.get();
  if (r.stream) {
    // A streamed answer is read into body, up to 1 GiB, so tests look in one place; a failed read
    // leaves body empty.
    auto body = ReadAll(*r.stream, size_t{1} << 30);
    r.body = body.ok() ? std::move(body).value() : std::string();
    r.stream.reset();
  }
  return r;
}

std::vector<PageEvent> FakeDesktop::events() const {
  s_->Deliver();
  std::lock_guard lock(s_->mu);
  return s_->delivered;
}

void FakeDesktop::SecondLaunch(std::vector<std::string> args) {
  if (s_->options.on_second_launch) s_->options.on_second_launch(std::move(args));
}

void FakeDesktop::OpenUrl(std::string url) {
  if (s_->options.on_open_url) s_->options.on_open_url(std::move(url));
}

void FakeDesktop::Reopen() {
  if (s_->options.on_reopen) s_->options.on_reopen();
}

void FakeDesktop::AnswerSaveDialog(Result<std::string> answer) {
  std::lock_guard lock(s_->mu);
  // Stays the answer to every later SaveFile until it is set again.
  s_->save_answer = std::move(answer);
}

std::vector<SaveDialogOptions> FakeDesktop::save_dialogs() const {
  std::lock_guard lock(s_->mu);
  return s_->save_dialogs;
}

std::vector<std::string> FakeDesktop::opened_outside() const {
  std::lock_guard lock(s_->mu);
  return s_->outside;
}

FakeWindow* FakeDesktop::window(size_t index) const {
  std::lock_guard lock(s_->mu);
  return index < s_->windows.size() ? s_->windows[index].get() : nullptr;
}

bool FakeDesktop::quitting() const { return s_->quit.quitting(); }

int FakeDesktop::shutdowns() const {
  std::lock_guard lock(s_->mu);
  return s_->shutdowns;
}

}  // namespace orvy::platform
