// The private sound server's own word on when its objects of one kind come and go ("pactl
// subscribe", read as it writes), for tests run under tests/media/with_pulse: times taken
// from processes started per look would be the machine's load. A line is timed when it is
// read, so a time here is never before the server's event.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/command_output.h"

namespace orvy::media::testing {

class ServerEvents {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Event {
    uint32_t index = 0;  // the object's, as "pactl list short" numbers it
    Time at;
  };

  // kind: "sink-input", "client", ...
  explicit ServerEvents(std::string kind) : kind_("on " + std::move(kind) + " #") {
    pipe_ = popen("sh -c 'echo $$; exec stdbuf -oL pactl subscribe'", "r");
    char line[256];
    if (pipe_ != nullptr && fgets(line, sizeof line, pipe_) != nullptr) pid_ = std::atoi(line);
    reader_ = std::thread([this] {
      char l[256];
      while (pipe_ != nullptr && fgets(l, sizeof l, pipe_) != nullptr) {
        const auto now = std::chrono::steady_clock::now();
        std::string text = l;
        heard_ = true;
        const size_t on = text.find(kind_);
        if (on == std::string::npos) continue;
        const bool added = text.find("'new'") != std::string::npos;
        const bool removed = text.find("'remove'") != std::string::npos;
        if (!added && !removed) continue;
        Event e{static_cast<uint32_t>(std::strtoul(text.c_str() + on + kind_.size(), nullptr, 10)), now};
        std::lock_guard lock(mu_);
        (added ? added_ : removed_).push_back(e);
      }
    });
    // Subscribed once a change of the speakers' volume is told.
    for (int i = 0; i < 100 && !heard_; ++i) {
      orvy::testing::CommandOutput("pactl set-sink-volume spk 100%");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(heard_) << "pactl subscribe tells nothing";
  }
  ~ServerEvents() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    reader_.join();
    if (pipe_ != nullptr) pclose(pipe_);
  }

  // When objects appeared and went, in order.
  std::vector<Time> added() { return times(&ServerEvents::added_); }
  std::vector<Time> removed() { return times(&ServerEvents::removed_); }
  // When the object numbered so went, once it has.
  std::optional<Time> removedAt(uint32_t index) {
    std::lock_guard lock(mu_);
    for (const Event& e : removed_) {
      if (e.index == index) return e.at;
    }
    return std::nullopt;
  }

 private:
  std::vector<Time> times(std::vector<Event> ServerEvents::*events) {
    std::lock_guard lock(mu_);
    std::vector<Time> out;
    for (const Event& e : this->*events) out.push_back(e.at);
    return out;
  }

  const std::string kind_;
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  std::thread reader_;
  std::atomic<bool> heard_{false};
  std::mutex mu_;
  std::vector<Event> added_, removed_;
};

}  // namespace orvy::media::testing
