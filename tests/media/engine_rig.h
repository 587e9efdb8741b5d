// The real Engine on the fakes: a manual clock, recording sides, and send and emit hooks
// that write into one journal with the sides' calls.
#pragma once

#include <memory>
#include <string>

#include "engine_fakes.h"
#include "media/engine/engine.h"

namespace orvy::media::testing {

class EngineRig {
 public:
  explicit EngineRig(EngineOptions options = {}) {
    options.clock = clock;
    if (!options.stats_clock) options.stats_clock = stats_clock;
    options.audio = [this](EngineServices& s) {
      auto side = std::make_unique<RecordingAudio>(s, journal);
      audio = side.get();
      return side;
    };
    // A share side given is kept (share stays null then).
    if (!options.share) {
      options.share = [this](EngineServices& s) {
        auto side = std::make_unique<RecordingShare>(s, journal);
        share = side.get();
        return side;
      };
    }
    engine = NewEngine(
        [this](const std::string& op, const Json& value) -> Status {
          journal.Add("send " + op, value);
          if (before_send) before_send(op);
          if (send_fails) return Error("not connected");
          return gateway ? gateway(op, value) : Ok();
        },
        [this](const std::string& event, const Json& value) { journal.Add("emit " + event, value); },
        std::move(options));
    journal.Clear();  // what the construction told the sides
  }
  ~EngineRig() { engine.reset(); }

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
  // Runs inside the send hook, after the journal has it (set before the engine's tasks
  // could send).
  std::function<void(const std::string& op)> before_send;
  // Where sends go after the journal, when set (before the engine could send).
  std::function<Status(const std::string& op, const Json& value)> gateway;
  RecordingAudio* audio = nullptr;
  RecordingShare* share = nullptr;
  std::shared_ptr<Engine> engine;
};

}  // namespace orvy::media::testing
