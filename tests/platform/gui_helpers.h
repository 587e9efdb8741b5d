// Helpers of the tests that run the real desktop under a display.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop.h"

namespace orvy::platform {

inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string FindWindow(const std::string& title, bool only_visible) {
  return Shell("xdotool search " + std::string(only_visible ? "--onlyvisible " : "") + "--name '^" + title +
               "$' 2>/dev/null | head -1");
}

// Polls for a window; bounded so that a broken desktop fails instead of hanging.
inline std::string AwaitWindow(const std::string& title) {
  for (int i = 0; i < 300; ++i) {
    std::string id = FindWindow(title, true);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

inline std::string Unique(const std::string& what) { return what + " " + std::to_string(getpid()); }

// Quits a desktop whose page never reports, so that a failure ends the test.
class Watchdog {
 public:
  explicit Watchdog(Desktop* d, std::chrono::seconds limit = std::chrono::seconds(120)) : thread_([this, d, limit] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
      fired_ = true;
      d->Quit();
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

}  // namespace orvy::platform
