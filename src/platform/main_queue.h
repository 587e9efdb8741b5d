// Work handed to the main thread's GLib loop from any thread, in order. The desktop owns
// one; GObjects that workers hold are given back through it, since WebKit's objects may only
// be touched on the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GSource GSource;

namespace orvy::platform {

// The main loop learns of posts through a descriptor of the queue's own, which the poster
// signals without touching GLib: a source attached per post takes the main context's lock
// and wakes the loop while holding it, and the loop, woken, waited for that lock, so every
// post from a worker woke the main thread twice.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // The calling thread becomes the main thread; the queue watches from the default main
  // context.
  static std::shared_ptr<MainQueue> Create();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool OnMain() const { return std::this_thread::get_id() == main_; }

  // Runs fn on the main loop. After Retire, fn is neither run nor destroyed (the process is
  // ending, and its captures may only be released on the main thread).
  void Post(std::function<void()> fn);
  // Runs fn on the main thread and waits; false (fn not run) once the loop has ended.
  bool RunAndWait(std::function<void()> fn);

  // Waits until done() holds or the loop has ended (false then). Whoever makes done() true
  // does it inside Complete, so that the waiter learns of it.
  bool Wait(const std::function<bool()>& done);
  void Complete(const std::function<void()>& change);

  // The loop has ended: waiters give up, nothing more is scheduled on the loop.
  void Stop();
  // Main thread: runs what was posted and not yet run.
  void Flush();
  // From now on posts are dropped unrun (see Post).
  void Retire();

 private:
  MainQueue() : main_(std::this_thread::get_id()) {}
  static int Woken(int fd, unsigned condition, void* weak_self);
  void RunPending();

  const std::thread::id main_;
  int wake_fd_ = -1;           // an eventfd, signalled when posts wait; fixed by Create
  GSource* source_ = nullptr;  // the main context's watch on it; fixed by Create
  // mu_ guards pending_, scheduled_, keep_, stopped_, retired_ and whatever Complete changes.
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
  // The queue itself while posts wait: they run even when their poster held the last
  // reference.
  std::shared_ptr<MainQueue> keep_;
  bool stopped_ = false;
  bool retired_ = false;
};

// Holds one reference to a GObject (or a boxed type) and gives it back on the main thread.
template <class T>
std::shared_ptr<T> MainOwned(T* object, void (*unref)(T*), const std::shared_ptr<MainQueue>& queue) {
  return std::shared_ptr<T>(object, [unref, queue](T* o) {
    if (o == nullptr) return;
    if (queue->OnMain()) {
      unref(o);
    } else {
      queue->Post([unref, o] { unref(o); });
    }
  });
}

}  // namespace orvy::platform
