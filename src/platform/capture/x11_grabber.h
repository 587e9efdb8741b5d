// The grabbing thread of an X11 screen source and what it shares with the source's owner.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/capture/screen_source.h"

namespace orvy::platform {

// What is grabbed, as the opening found it.
struct GrabTarget {
  uint32_t id = 0;  // as the listing names it
  bool is_window = false;
  int screen = 0;
  xcb_window_t root = XCB_NONE;
  xcb_window_t window = XCB_NONE;  // the shared window, or the root for a display
  int32_t x = 0;  // a display's place on the root
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t border = 0;  // a window's border: its picture sits inside it in the pixmap
  bool mapped = true;
};

// Between the source's owner and its thread. Lock map: mu guards closed, calling and done;
// callbacks are set before the thread starts and then only read by it.
struct GrabShared {
  GrabShared();
  ~GrabShared();
  GrabShared(const GrabShared&) = delete;
  GrabShared& operator=(const GrabShared&) = delete;
  // Asks the thread to stop and wakes its wait.
  void Wake();

  std::atomic<bool> stopping{false};
  std::atomic<int> fps{30};
  int wake_fd = -1;  // an eventfd the thread's wait wakes on; closed with this
  ScreenSource::Callbacks callbacks;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;   // Stop ran: no callback starts any more
  bool calling = false;  // a callback runs (never under mu)
  bool done = false;     // the thread has let go of everything

  // Runs `f` unless closed; false when it did not.
  template <class F>
  bool Call(F&& f) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      calling = true;
    }
    f();
    {
      std::lock_guard lock(mu);
      calling = false;
    }
    cv.notify_all();
    return true;
  }
};

// The thread's loop: grabs until stopped or ended, then lets go of the server's objects
// and closes the connection.
void RunGrab(xcb_connection_t* conn, GrabTarget target, std::shared_ptr<GrabShared> shared);

}  // namespace orvy::platform
