/*
 * Enlarges a socket's kernel buffers and reports the outcome for each direction. Grow runs GrowOne
 * for receive and then send; each sets the size, reads it back and compares it with the target,
 * and a failure in one does not stop the other.
 */
#include "rtc/net_buffers.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace orvy::rtc {

SocketBufferGrower::SocketBufferGrower(LogFn log, SocketOps ops)
    : log_(std::move(log)), ops_(std::move(ops)) {}

Status SocketBufferGrower::GrowOne(int fd, int option, const char* limit_name) {
  if (ops_.set(fd, option, kSocketBufferBytes) != 0) {
    return Error(std::strerror(errno));
  }
  int got = 0;
  if (ops_.get(fd, option, &got) != 0) {
    return Error(Sprintf("read back: %s", std::strerror(errno)));
  }
  // The kernel reports twice the size it grants (it counts its bookkeeping too).
  int granted = got / 2;
  // A reading of 425984 means 212992 granted, which is below 4194304 and so reported as capped.
  if (granted < kSocketBufferBytes) {
    return Error(Sprintf("capped at %d bytes by %s", granted, limit_name));
  }
  return Ok();
}

BufferOutcome SocketBufferGrower::Grow(int fd) {
  BufferOutcome out{GrowOne(fd, SO_RCVBUF, "net.core.rmem_max"),
                    GrowOne(fd, SO_SNDBUF, "net.core.wmem_max")};
  // The flag is touched only after a failure, and the exchange lets just one of several concurrent
  // callers log.
  if ((!out.read.ok() || !out.write.ok()) && !logged_.exchange(true)) {
    log_(Sprintf("media: UDP buffers: read %s, write %s",
                 out.read.ok() ? "ok" : out.read.error().text().c_str(),
                 out.write.ok() ? "ok" : out.write.error().text().c_str()));
  }
  return out;
}

SocketBufferGrower& ProcessBufferGrower() {
  // The static is built once, on first use, so its callers share one `logged_` flag.
  static SocketBufferGrower grower(
      [](std::string_view line) { LogLine(line); },
      SocketBufferGrower::SocketOps{
          .set = [](int fd, int option,
                    int value) { return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value); },
          .get =
              [](int fd, int option, int* value) {
                socklen_t len = sizeof *value;
                return getsockopt(fd, SOL_SOCKET, option, value, &len);
              },
      });
  return grower;
}

}  // namespace orvy::rtc
