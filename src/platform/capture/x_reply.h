// One X request's reply, waited for with a deadline: xcb itself would wait for ever on a
// server that stopped answering.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/result.h"

namespace orvy::platform {

// Replies that do not come within this are an error ("the X server did not answer").
inline constexpr std::chrono::seconds kXReplyDeadline{10};

// The error text of a request about a window that does not exist.
inline constexpr const char kBadWindow[] = "BadWindow";

template <class Reply>
using XReply = std::unique_ptr<Reply, decltype(&free)>;

template <class Reply, class Cookie>
Result<XReply<Reply>> Await(xcb_connection_t* conn, Cookie cookie) {
  auto until = std::chrono::steady_clock::now() + kXReplyDeadline;
  xcb_flush(conn);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* err = nullptr;
    if (xcb_poll_for_reply(conn, cookie.sequence, &reply, &err)) {
      if (err) {
        int code = err->error_code;
        free(err);
        return Error(code == XCB_WINDOW ? std::string(kBadWindow) : "X error " + std::to_string(code));
      }
      if (!reply) return Error("the X server sent no reply");
      return XReply<Reply>(static_cast<Reply*>(reply), &free);
    }
    if (xcb_connection_has_error(conn)) return Error("the X connection is broken");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("the X server did not answer");
    pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
  }
}

}  // namespace orvy::platform
