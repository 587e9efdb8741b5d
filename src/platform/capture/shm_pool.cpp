/*
 * Keeps a small set of memory buffers shared with the X server and lends them out for pictures.
 * Take reuses a free buffer or attaches a new one, Hand wraps it in a shared pointer whose release
 * brings it back, and Close ends the lending. The mutex guards the list and the held flags, while
 * mapping and X requests happen outside it. Buffers still lent at Close stay mapped until they
 * return.
 */
#include "platform/capture/shm_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/capture/x_reply.h"

namespace orvy::platform {

std::shared_ptr<ShmPool> ShmPool::Make(xcb_connection_t* conn) {
  return std::shared_ptr<ShmPool>(new ShmPool(conn));
}

// No handed-out picture can be alive here, since each one keeps the pool alive.
ShmPool::~ShmPool() {
  for (auto& b : buffers_) munmap(b->data, b->size);
}

Result<std::unique_ptr<ShmPool::Buffer>> ShmPool::Attach(size_t bytes) {
  int fd = memfd_create("orvy-screen", MFD_CLOEXEC);
  if (fd < 0) return Error(std::string("shared memory: ") + std::strerror(errno));
  // A new memfd is empty, and touching a mapping beyond its end would kill the process with
  // SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    return Error(std::string("shared memory: ") + std::strerror(e));
  }
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    int e = errno;
    close(fd);
    return Error(std::string("shared memory: ") + std::strerror(e));
  }
  auto b = std::make_unique<Buffer>();
  b->segment = xcb_generate_id(conn_);
  b->data = static_cast<uint8_t*>(data);
  b->size = bytes;
  // Born held, so it cannot be lent twice once Take puts it in the list.
  b->held = true;
  // xcb closes the descriptor once it is sent.
  xcb_void_cookie_t attach = xcb_shm_attach_fd_checked(conn_, b->segment, fd, 0);
  // Once a later request's reply is in, the attach's error (if any) is too, so the check
  // below does not wait.
  auto sync = Await<xcb_get_input_focus_reply_t>(conn_, xcb_get_input_focus(conn_));
  if (!sync) {
    // Only the mapping is undone from here on: the descriptor belongs to xcb.
    munmap(data, bytes);
    return sync.error();
  }
  if (xcb_generic_error_t* err = xcb_request_check(conn_, attach)) {
    int code = err->error_code;
    free(err);
    munmap(data, bytes);
    return Error("the X server cannot share memory with us (X error " + std::to_string(code) + ")");
  }
  return b;
}

void ShmPool::Drop(std::unique_ptr<Buffer> buffer, bool detach) {
  if (detach) xcb_shm_detach(conn_, buffer->segment);
  munmap(buffer->data, buffer->size);
}

// Gives an error once closed, and null when the pool is full with every buffer held, so callers
// must check for both. When it is full but one is free and too small, that one is replaced: a
// 1280×720 buffer of 3,686,400 bytes makes way for 1920×1080 at 8,294,400.
Result<ShmPool::Buffer*> ShmPool::Take(size_t bytes) {
  std::unique_ptr<Buffer> too_small;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("the screen grab has stopped");
    for (auto& b : buffers_) {
      if (!b->held && b->size >= bytes) {
        b->held = true;
        return b.get();
      }
    }
    if (buffers_.size() >= kMostBuffers) {
      auto free = std::find_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return !b->held; });
      if (free == buffers_.end()) return static_cast<Buffer*>(nullptr);
      too_small = std::move(*free);
      buffers_.erase(free);
    }
  }
  if (too_small) Drop(std::move(too_small), true);
  auto made = Attach(bytes);
  if (!made) return made.error();
  Buffer* b = made->get();
  // If Close ran during the attach, the buffer still joins the list as held, and Return unmaps it
  // later.
  std::lock_guard lock(mu_);
  buffers_.push_back(std::move(*made));
  return b;
}

void ShmPool::GiveBack(Buffer* buffer) { Return(buffer); }

// The deleter runs on whichever thread drops the last copy, and needs the pool to be owned by a
// shared_ptr, as Make ensures.
std::shared_ptr<const uint8_t> ShmPool::Hand(Buffer* buffer) {
  return std::shared_ptr<const uint8_t>(buffer->data,
                                        [self = shared_from_this(), buffer](const uint8_t*) { self->Return(buffer); });
}

void ShmPool::Return(Buffer* buffer) {
  std::unique_ptr<Buffer> gone;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.get() == buffer; });
    if (it == buffers_.end()) return;
    if (!closed_) {
      (*it)->held = false;
      return;
    }
    gone = std::move(*it);
    buffers_.erase(it);
  }
  // The connection may be gone by now: the server let go of the segment with it.
  Drop(std::move(gone), false);
}

void ShmPool::Close() {
  std::vector<std::unique_ptr<Buffer>> free;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto it = buffers_.begin(); it != buffers_.end();) {
      if ((*it)->held) {
        ++it;
      } else {
        free.push_back(std::move(*it));
        it = buffers_.erase(it);
      }
    }
  }
  for (auto& b : free) Drop(std::move(b), true);
  // The detach requests are only queued until this sends them.
  xcb_flush(conn_);
}

size_t ShmPool::buffers() const {
  std::lock_guard lock(mu_);
  return buffers_.size();
}

size_t ShmPool::held() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return b->held; }));
}

}  // namespace orvy::platform
