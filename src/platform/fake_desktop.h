// A desktop without a display, for tests of the code above it. It keeps the real one's
// rules where they are logic, not toolkit: page calls go through the same bridge encoding on
// worker threads, requests through the same route chain and asset server with the same
// CORS header, events through the same queue, and quitting through the same quit sequence.
// The test plays the user and the page.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace orvy::platform {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options);

  void Show() override;
  void Hide() override;
  void Minimise() override;
  void Unminimise() override;
  void Focus() override;
  void Close() override;
  bool Visible() const override;
  bool Minimised() const override;
  void On(WindowEvent event, std::function<void()> handler) override;
  void OnClosing(std::function<bool()> hook) override;

  // The test's side.
  const WindowOptions& options() const { return options_; }
  // What the program asked of the window, in order: "show", "hide", "minimise",
  // "unminimise", "focus", "close".
  std::vector<std::string> calls() const;
  // The user (or the window manager) does something: the handlers run.
  void Simulate(WindowEvent event);
  // The user clicks the close button; true when the window closed (was not cancelled).
  bool UserClose();
  bool closed() const;

 private:
  friend class FakeDesktop;
  void Record(const char* call);

  const WindowOptions options_;
  mutable std::mutex mu_;  // guards every field below; no handler runs under it
  std::vector<std::string> calls_;
  bool visible_;
  bool minimised_;
  bool closed_ = false;
  std::map<WindowEvent, std::vector<std::function<void()>>> handlers_;
  std::function<bool()> closing_;
};

// Journals what it was asked: "open <key> <url>", "close <key>".
class FakeSheetHost final : public SheetHost {
 public:
  void Open(const std::string& key, const std::string& url) override {
    std::lock_guard lock(mu_);
    calls_.push_back("open " + key + " " + url);
  }
  void Close(const std::string& key) override {
    std::lock_guard lock(mu_);
    calls_.push_back("close " + key);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(AppOptions options);
  ~FakeDesktop() override;

  Window* CreateWindow(const WindowOptions& options) override;
  void Emit(std::string name, std::string json) override;
  bool RunOnMain(std::function<void()> fn) override;  // runs on the calling thread
  Result<std::string> SaveFile(const SaveDialogOptions& options) override;
  Status OpenExternal(const std::string& url) override;
  FakeSheetHost& Sheets() override;
  Status Run() override;  // blocks until a quit goes through
  void Quit() override;

  // ---- The page's side
  // Calls an operation as the page does (the text {"op", "args"}) and waits for the reply
  // text: {"result": ...} or {"error": {...}}.
  std::string CallPage(const std::string& message);
  // Requests a path of our origin as the page does and waits for the whole answer (the
  // body read into HttpResponse::body).
  HttpResponse Fetch(HttpRequest request);
  // The events that reached the page, in order.
  std::vector<PageEvent> events() const;

  // ---- The system's side
  void SecondLaunch(std::vector<std::string> args);
  void OpenUrl(std::string url);
  void Reopen();
  // Ctrl+Q, a termination signal: the same as Quit.
  void UserQuit() { Quit(); }
  // The answer the next save dialogs give (default: cancelled, "").
  void AnswerSaveDialog(Result<std::string> answer);
  std::vector<SaveDialogOptions> save_dialogs() const;
  std::vector<std::string> opened_outside() const;
  FakeWindow* window(size_t index) const;
  bool quitting() const;
  int shutdowns() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orvy::platform
