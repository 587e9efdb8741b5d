// The few shared-memory buffers a screen grab has the X server write its pictures into.
// A picture handed on keeps its buffer until its last holder lets go; the buffer then goes
// back to the pool, or is unmapped once the pool has closed. The memory is a memfd passed
// to the server (MIT-SHM 1.2), so no other local user can attach to it.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"

namespace orvy::platform {

class ShmPool : public std::enable_shared_from_this<ShmPool> {
 public:
  static constexpr size_t kMostBuffers = 6;

  struct Buffer {
    xcb_shm_seg_t segment = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    bool held = false;  // taken for a grab or out with a picture
  };

  // `conn` is used by Take and Close only, on the grabbing thread.
  static std::shared_ptr<ShmPool> Make(xcb_connection_t* conn);
  ~ShmPool();
  ShmPool(const ShmPool&) = delete;
  ShmPool& operator=(const ShmPool&) = delete;

  // A free buffer of at least `bytes`, made and attached to the server when none fits;
  // null while every buffer is held. Fails when the memory or the server says no.
  Result<Buffer*> Take(size_t bytes);
  // A taken buffer that was not filled goes back.
  void GiveBack(Buffer* buffer);
  // A taken, filled buffer as a picture's pixels: back in the pool when the last copy goes.
  std::shared_ptr<const uint8_t> Hand(Buffer* buffer);
  // Detaches the free buffers from the server; those still held are unmapped when they
  // come back. Before the connection closes; idempotent.
  void Close();

  // For tests: how many buffers exist and how many are held.
  size_t buffers() const;
  size_t held() const;

 private:
  explicit ShmPool(xcb_connection_t* conn) : conn_(conn) {}
  Result<std::unique_ptr<Buffer>> Attach(size_t bytes);
  void Drop(std::unique_ptr<Buffer> buffer, bool detach);
  void Return(Buffer* buffer);

  xcb_connection_t* const conn_;
  // mu_ guards buffers_' held flags, the list itself and closed_: pictures come back on
  // any thread. Server requests are made outside it, on the grabbing thread.
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  bool closed_ = false;
};

}  // namespace orvy::platform
