// The network layer's one addition to the stack's sockets: every UDP socket the ICE
// agent opens gets 4 MiB receive and send buffers, so a burst of video (or a stall of
// our reading thread) does not overflow the kernel's queue. Linux silently caps the
// sizes at net.core.rmem_max / wmem_max, so the sizes are read back: a capped size
// counts as a failure. The first failure of the run is logged once, with both results
// ("ok" for a direction that got its size); the socket is used either way.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace orvy::rtc {

inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

struct BufferOutcome {
  Status read;   // receive buffer
  Status write;  // send buffer
};

class SocketBufferGrower {
 public:
  // The socket calls, replaceable for tests: set or get an int SOL_SOCKET option,
  // returning 0 or -1 with errno set, as setsockopt/getsockopt do.
  struct SocketOps {
    std::function<int(int fd, int option, int value)> set;
    std::function<int(int fd, int option, int* value)> get;
  };
  using LogFn = std::function<void(std::string_view line)>;

  SocketBufferGrower(LogFn log, SocketOps ops);

  // Receive buffer first, then send buffer.
  BufferOutcome Grow(int fd);

 private:
  Status GrowOne(int fd, int option, const char* limit_name);

  LogFn log_;
  SocketOps ops_;
  std::atomic<bool> logged_{false};
};

// The process-wide grower: real sockets, the standard logger, one line per run.
SocketBufferGrower& ProcessBufferGrower();

}  // namespace orvy::rtc
