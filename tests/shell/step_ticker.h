// Tickers the test steps by hand: a tick runs one pass of the watcher and Step comes back
// once the watcher waits again, so what the pass did is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "shell/desktop/activity.h"

namespace orvy::shell::testing {

class StepTicker final : public Ticker {
 public:
  bool Wait() override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return token_ || stopped_; });
    if (stopped_) return false;
    token_ = false;
    return true;
  }
  void Wake() override {
    std::lock_guard lock(mu_);
    token_ = true;
    cv_.notify_all();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // The number of waits begun so far: each ends a pass.
  int waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Until the watcher waits for the `n`th time; false after 10 s.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= n; });
  }
  // One tick, and back once its pass ended.
  bool Step() {
    int n = waits();
    if (!WaitFor(n)) return false;
    Wake();
    return WaitFor(n + 1);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
  bool token_ = false;
  bool stopped_ = false;
};

// Makes the step tickers and hands them out by period.
struct StepTickers {
  std::mutex mu;
  std::map<std::chrono::milliseconds, std::shared_ptr<StepTicker>> by_period;

  TickerMaker Maker() {
    return [this](std::chrono::milliseconds period) -> std::unique_ptr<Ticker> {
      auto t = std::make_shared<StepTicker>();
      {
        std::lock_guard lock(mu);
        by_period[period] = t;
      }
      // The watcher owns a forwarder; the test keeps the ticker.
      struct Forward final : Ticker {
        std::shared_ptr<StepTicker> t;
        bool Wait() override { return t->Wait(); }
        void Wake() override { t->Wake(); }
        void Stop() override { t->Stop(); }
      };
      auto f = std::make_unique<Forward>();
      f->t = t;
      return f;
    };
  }
  std::shared_ptr<StepTicker> Get(std::chrono::milliseconds period) {
    std::lock_guard lock(mu);
    auto it = by_period.find(period);
    return it == by_period.end() ? nullptr : it->second;
  }
};

}  // namespace orvy::shell::testing
