// A finder for tests: the test sets the running game and the looks of paths; every
// question is counted.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/game_finder.h"

namespace orvy::platform {

class FakeGameFinder final : public GameFinder {
 public:
  // What the test sets and reads; shared, so a finder handed to a thread stays readable.
  struct State {
    std::mutex mu;
    std::string running;  // the answer of RunningGame
    std::map<std::string, GameLook> looks;
    int asked = 0;
    int described = 0;
    std::string last_previous;
  };

  explicit FakeGameFinder(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::string RunningGame(const std::string& previous) override {
    std::lock_guard lock(state_->mu);
    ++state_->asked;
    state_->last_previous = previous;
    return state_->running;
  }
  GameLook DescribeGame(const std::string& path, int) override {
    std::lock_guard lock(state_->mu);
    ++state_->described;
    auto it = state_->looks.find(path);
    return it == state_->looks.end() ? GameLook{} : it->second;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvy::platform
