// Helpers for the gateway tests: a log of what Core emitted and what its hooks saw,
// in one order, and a virtual clock whose sleeps pass at once and are logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/json.h"

namespace orvy::core::testing {

// Entries read like "status connecting", "gw READY", "sleep 1499", "hook ready".
class EventLog {
 public:
  void Add(std::string entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  EmitFn Emit() {
    return [this](const std::string& name, const Json& value) {
      if (name == "gw:status") {
        Add("status " + value.get<std::string>());
      } else if (name == "gw") {
        {
          std::lock_guard lock(mu_);
          frames_.push_back(value);
        }
        Add("gw " + value["t"].get<std::string>());
      } else {
        Add(name);
      }
    };
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Json> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Only the entries that begin with the prefix ("status ").
  std::vector<std::string> Only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Waits until some entry equals `entry` for the n-th time (1-based).
  bool WaitFor(const std::string& entry, size_t nth = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const auto& e : entries_) seen += e == entry;
      return seen >= nth;
    });
  }
  bool WaitSize(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
  std::vector<Json> frames_;
};

// The gateway loop's time: now() moves only when the loop sleeps. The first `free`
// sleeps pass at once; the next one blocks until the loop is stopped. Random parts are
// always the largest allowed (n - 1 ms), so the tables show the jitter's bound.
class VirtualClock {
 public:
  VirtualClock(EventLog& log, size_t free) : log_(log), free_(free) {}

  CoreOptions Apply(CoreOptions o) {
    o.gw_now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    o.gw_sleep = [this](const CancelPtr& signal, std::chrono::milliseconds d) {
      log_.Add("sleep " + std::to_string(d.count()));
      {
        std::lock_guard lock(mu_);
        if (slept_ < free_) {
          ++slept_;
          now_ += d;
          return !signal->canceled();
        }
      }
      while (signal->SleepFor(std::chrono::hours(1))) {
      }
      return false;
    };
    o.gw_rand = [](std::chrono::milliseconds n) { return n - std::chrono::milliseconds(1); };
    return o;
  }

 private:
  EventLog& log_;
  const size_t free_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  size_t slept_ = 0;
};

}  // namespace orvy::core::testing
