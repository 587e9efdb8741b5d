// A notifier for tests: it keeps what was posted, answers Start as told, and lets the test
// click a notification or fail a post as the system would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace orvy::platform {

class FakeNotifier final : public Notifier {
 public:
  struct Posted {
    std::string title, body, channel, thread;
  };
  // What the notifiers made by Factory share with the test.
  struct Shared {
    int start_answer = 1;
    std::mutex mu;  // guards posted and callbacks
    std::vector<Posted> posted;
    Callbacks callbacks;

    std::vector<Posted> Posts() {
      std::lock_guard lock(mu);
      return posted;
    }
    // As the system: the user clicks the notification of that post.
    void Click(size_t index) {
      Callbacks cb;
      Posted p;
      {
        std::lock_guard lock(mu);
        cb = callbacks;
        p = posted.at(index);
      }
      if (cb.clicked) cb.clicked(p.channel, p.thread);
    }
    void Fail(const std::string& text) {
      Callbacks cb;
      {
        std::lock_guard lock(mu);
        cb = callbacks;
      }
      if (cb.failed) cb.failed(text);
    }
  };

  static NotifierFactory Factory(std::shared_ptr<Shared> shared) {
    return [shared](Callbacks callbacks) -> std::unique_ptr<Notifier> {
      {
        std::lock_guard lock(shared->mu);
        shared->callbacks = std::move(callbacks);
      }
      return std::make_unique<FakeNotifier>(shared);
    };
  }

  explicit FakeNotifier(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Clicks after the notifier went reach nobody, as with the system's.
  ~FakeNotifier() override {
    std::lock_guard lock(shared_->mu);
    shared_->callbacks = {};
  }
  int Start() override { return shared_->start_answer; }
  void Post(const std::string& title, const std::string& body, const std::string& channel,
            const std::string& thread) override {
    std::lock_guard lock(shared_->mu);
    shared_->posted.push_back({title, body, channel, thread});
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvy::platform
