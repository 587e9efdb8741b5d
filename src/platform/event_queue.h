// The one road of page events: any thread pushes a named event with a JSON value; the
// desktop drains the queue on its main loop, in order, and hands each batch to the page
// as data. Until a desktop attaches (the application does not exist yet), and after it
// detaches, events are dropped.
//
// Back-pressure: one batch is with the page at a time, and what comes meanwhile goes as
// the next. The queue holds at most `max_bytes` (an event larger than that alone still
// passes); a producer past it waits until the page takes the queue, so that a service that
// sends faster than the page reads meets a slow reader and nothing is dropped. The
// consumer's own thread (the main loop) never waits: it would be waiting for itself. Detach
// lets every waiting producer go; what they were pushing is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvy::platform {

struct PageEvent {
  std::string name;  // "gw:status"
  std::string json;  // one JSON value, as text

  bool operator==(const PageEvent&) const = default;
};

class EventQueue {
 public:
  // Twice the largest gateway frame: a flood of the largest frames still goes in batches.
  static constexpr size_t kDefaultMaxBytes = size_t{8} << 20;

  explicit EventQueue(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Any thread. An event whose value is not JSON is dropped with a log line. Past the bound
  // it waits, except on the consumer's thread.
  void Push(std::string name, std::string json);

  // The desktop's side; the attaching thread is the consumer's. `wake` is called (on the
  // pushing thread, with no lock held) when events wait and no batch is with the page; the
  // desktop then takes them on its main loop.
  void Attach(std::function<void()> wake);
  void Detach();
  bool attached() const;
  // Everything queued, which becomes the batch with the page; nothing while one is.
  std::vector<PageEvent> Take();
  // The page is done with its batch. True when events wait: the desktop takes them next
  // (no wake comes for them).
  bool Handled();

  // Producers held by the bound right now.
  size_t waiting() const;

 private:
  // A new attachment (or none): the queue starts empty and every waiting producer goes.
  void Reset(std::function<void()> wake, std::thread::id consumer);

  // mu_ guards every field below; wake_ is never called under it.
  mutable std::mutex mu_;
  std::condition_variable room_;  // the queue was taken, or the attachment changed
  const size_t max_bytes_;
  std::function<void()> wake_;
  std::thread::id consumer_;
  uint64_t attachment_ = 0;  // raised by Attach and Detach, which end every wait
  std::vector<PageEvent> queue_;
  size_t bytes_ = 0;  // what queue_ holds, in memory
  bool in_flight_ = false;
  size_t waiting_ = 0;
};

// The batch as the page's dispatcher reads it: [[name, value], ...] as one JSON text.
std::string EncodeEventBatch(const std::vector<PageEvent>& events);

}  // namespace orvy::platform
