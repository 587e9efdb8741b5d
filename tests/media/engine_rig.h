// The real Engine on the fakes: a manual clock, recording sides, and send and emit hooks
// that write into one journal with the sides' calls.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "engine_fakes.h"
#include "media/engine/engine.h"

namespace orvy::media::testing {

class EngineRig {
 public:
  explicit EngineRig(EngineOptions options = {}) {
    options.clock = clock;
    if (!options.stats_clock) options.stats_clock = stats_clock;
    // A side given is kept (audio or share stays null then).
    if (!options.audio) {
      options.audio = [this](EngineServices& s) {
        auto side = std::make_unique<RecordingAudio>(s, journal);
        audio = side.get();
        return side;
      };
    }
    if (!options.share) {
      options.share = [this](EngineServices& s) {
        auto side = std::make_unique<RecordingShare>(s, journal);
        share = side.get();
        return side;
      };
    }
    engine = NewEngine(
        [this](const std::string& op, const Json& value) -> Status {
          if (!quiet) journal.Add("send " + op, value);
          WaitWhileHeld(op);
          if (before_send) before_send(op, value);
          if (send_fails) return Error("not connected");
          return gateway ? gateway(op, value) : Ok();
        },
        [this](const std::string& event, const Json& value) {
          if (!quiet) journal.Add("emit " + event, value);
        },
        std::move(options));
    journal.Clear();  // what the construction told the sides
  }
  ~EngineRig() { engine.reset(); }

  // Sends of `op` wait in the hook, after the journal has them, until ReleaseSends (a slow
  // gateway write). Any time.
  void HoldSends(const std::string& op) {
    std::lock_guard lock(hold_mu_);
    held_op_ = op;
  }
  void ReleaseSends() {
    {
      std::lock_guard lock(hold_mu_);
      held_op_.clear();
    }
    hold_cv_.notify_all();
  }
  // Waits until a send waits in the hook; false after 10 s.
  bool AwaitHeldSend() {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_now_ > 0; });
  }

  // A call is up in that channel ("" for none), as a join leaves it.
  void SetChannel(const std::string& channel_id) {
    std::lock_guard lock(engine->mu());
    engine->fields().channel_id = channel_id;
  }

  Journal journal;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The statistics loop's own, so that its tick is never among the timers a test counts.
  std::shared_ptr<ManualClock> stats_clock = std::make_shared<ManualClock>();
  std::atomic<bool> send_fails{false};
  // Sends and emits go unrecorded (a flood's, whose journal would outgrow what it measures).
  std::atomic<bool> quiet{false};
  // Runs inside the send hook, after the journal has it (set before the engine's tasks
  // could send). It gets the value sent, not the journal's last: a test may clear the
  // journal while a task sends.
  std::function<void(const std::string& op, const Json& value)> before_send;
  // Where sends go after the journal, when set (before the engine could send).
  std::function<Status(const std::string& op, const Json& value)> gateway;
  RecordingAudio* audio = nullptr;
  RecordingShare* share = nullptr;
  std::shared_ptr<Engine> engine;

 private:
  void WaitWhileHeld(const std::string& op) {
    std::unique_lock lock(hold_mu_);
    if (held_op_.empty() || held_op_ != op) return;
    ++held_now_;
    hold_cv_.notify_all();
    hold_cv_.wait(lock, [&] { return held_op_ != op; });
    --held_now_;
  }
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  std::string held_op_;
  int held_now_ = 0;
};

}  // namespace orvy::media::testing
