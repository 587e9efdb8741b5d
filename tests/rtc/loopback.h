// Helpers for the transport tests that run on real loopback sockets: a settable clock
// for the watchdog, waits with generous limits, and event recorders.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/ice_transport.h"

namespace orvy::rtc::test {

using namespace std::chrono_literals;

// Real loopback is quick, but a loaded CI machine is not: waits are long and end early.
inline constexpr auto kPatience = 30s;

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lets every task already queued on the loop run.
inline void Drain(GlibLoop& loop) {
  for (int i = 0; i < 3; ++i) loop.RunSync([] {});
}

class FakeClock {
 public:
  IceWatchdog::Time Now() const { return base_ + std::chrono::milliseconds(offset_ms_.load()); }
  void Advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }
  std::function<IceWatchdog::Time()> Fn() {
    return [this] { return Now(); };
  }

 private:
  IceWatchdog::Time base_ = IceWatchdog::Clock::now();
  std::atomic<int64_t> offset_ms_{0};
};

// Thread-safe log of what a transport reported.
template <class T>
class Recorder {
 public:
  void Add(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
  }
  std::vector<T> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool Contains(const T& v) const {
    std::lock_guard lock(mu_);
    return std::find(items_.begin(), items_.end(), v) != items_.end();
  }
  std::optional<T> Last() const {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

inline bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace orvy::rtc::test
