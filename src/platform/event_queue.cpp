#include "platform/event_queue.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"

namespace orvy::platform {

void EventQueue::Push(std::string name, std::string json) {
  // Checked here so that one bad value cannot spoil the batch it travels in.
  if (!nlohmann::json::accept(json)) {
    Logf("platform: event %s dropped: its value is not JSON", Quote(name).c_str());
    return;
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (!wake_) return;
    queue_.push_back(PageEvent{std::move(name), std::move(json)});
    if (queue_.size() == 1) wake = wake_;
  }
  if (wake) wake();
}

void EventQueue::Attach(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void EventQueue::Detach() {
  std::lock_guard lock(mu_);
  wake_ = nullptr;
  queue_.clear();
}

bool EventQueue::attached() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(wake_);
}

std::vector<PageEvent> EventQueue::Take() {
  std::lock_guard lock(mu_);
  std::vector<PageEvent> out;
  out.swap(queue_);
  return out;
}

std::string EncodeEventBatch(const std::vector<PageEvent>& events) {
  std::string out = "[";
  for (const auto& e : events) {
    if (out.size() > 1) out.push_back(',');
    out.append("[");
    out.append(nlohmann::json(e.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.push_back(',');
    out.append(e.json);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

}  // namespace orvy::platform
