/*
 * Holds events between the threads that push them and the one reader that takes them in batches.
 * Push queues an event and may wake the reader, Take moves everything out as the batch in flight,
 * and Handled ends that batch and tells whether to take again. Attach and Detach both go through
 * Reset, which changes the attachment number that waiting producers watch.
 */
#include "platform/event_queue.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

namespace orvy::platform {

namespace {

// What an event holds in memory, so that a flood of tiny events is bounded too.
size_t Cost(const PageEvent& e) { return sizeof(PageEvent) + e.name.size() + e.json.size(); }

}  // namespace

void EventQueue::Push(std::string name, std::string json) {
  // Checked here so that one bad value cannot spoil the batch it travels in.
  if (!nlohmann::json::accept(json)) {
    Logf("platform: event %s dropped: its value is not JSON", Quote(name).c_str());
    return;
  }
  PageEvent event{std::move(name), std::move(json)};
  const size_t cost = Cost(event);
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (!wake_) return;
    const uint64_t attachment = attachment_;
    // An empty queue takes an event of any size. With a bound of 100 and 60 held, an event of 50
    // waits, since 110 is too much, until Take sets bytes_ to 0. A changed attachment ends the
    // wait too, but then the event is dropped.
    auto room = [&] { return attachment_ != attachment || bytes_ == 0 || bytes_ + cost <= max_bytes_; };
    if (std::this_thread::get_id() != consumer_ && !room()) {
      ++waiting_;
      room_.wait(lock, room);
      --waiting_;
      if (attachment_ != attachment) return;
    }
    bytes_ += cost;
    queue_.push_back(std::move(event));
    // One wake covers a whole batch: later events join the queue, and Handled reports those that
    // came behind a batch in flight.
    if (queue_.size() == 1 && !in_flight_) wake = wake_;
  }
  if (wake) wake();
}

void EventQueue::Attach(std::function<void()> wake) { Reset(std::move(wake), std::this_thread::get_id()); }

void EventQueue::Detach() { Reset(nullptr, {}); }

void EventQueue::Reset(std::function<void()> wake, std::thread::id consumer) {
  {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    consumer_ = consumer;
    ++attachment_;
    queue_.clear();
    bytes_ = 0;
    in_flight_ = false;
  }
  room_.notify_all();
}

bool EventQueue::attached() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(wake_);
}

std::vector<PageEvent> EventQueue::Take() {
  std::vector<PageEvent> out;
  {
    std::lock_guard lock(mu_);
    if (in_flight_ || queue_.empty()) return out;
    out.swap(queue_);
    bytes_ = 0;
    in_flight_ = true;
  }
  room_.notify_all();
  return out;
}

bool EventQueue::Handled() {
  std::lock_guard lock(mu_);
  in_flight_ = false;
  return !queue_.empty();
}

size_t EventQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::string EncodeEventBatch(const std::vector<PageEvent>& events) {
  std::string out = "[";
  for (const auto& e : events) {
    if (out.size() > 1) out.push_back(',');
    out.append("[");
    // With replace, a name that is not valid UTF-8 does not make dump throw.
    out.append(nlohmann::json(e.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.push_back(',');
    // Goes in unescaped, as Push queues nothing but valid JSON.
    out.append(e.json);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

}  // namespace orvy::platform
