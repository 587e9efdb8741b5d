// The one road of page events: any thread pushes a named event with a JSON value; the
// desktop drains the queue on its main loop, in order, and hands each batch to the page
// as data. Until a desktop attaches (the application does not exist yet), and after it
// detaches, events are dropped.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvy::platform {

struct PageEvent {
  std::string name;  // "gw:status"
  std::string json;  // one JSON value, as text

  bool operator==(const PageEvent&) const = default;
};

class EventQueue {
 public:
  // Any thread. An event whose value is not JSON is dropped with a log line.
  void Push(std::string name, std::string json);

  // The desktop's side. `wake` is called (on the pushing thread, with no lock held) when the
  // queue turns non-empty; the desktop then drains it on its main loop with Take.
  void Attach(std::function<void()> wake);
  void Detach();
  bool attached() const;
  std::vector<PageEvent> Take();

 private:
  // mu_ guards every field; wake_ is never called under it.
  mutable std::mutex mu_;
  std::function<void()> wake_;
  std::vector<PageEvent> queue_;
};

// The batch as the page's dispatcher reads it: [[name, value], ...] as one JSON text.
std::string EncodeEventBatch(const std::vector<PageEvent>& events);

}  // namespace orvy::platform
