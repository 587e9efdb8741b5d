// Which process owns an X11 window. The server knows the client's process id from its
// connection (X-Resource's local client id), which the client cannot forge, unlike the
// _NET_WM_PID property it writes itself.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace orvy::platform {

// The owning process's id; 0 when the client is not local (or the server cannot tell).
// A window that does not exist is an error of its own ("BadWindow").
Result<int32_t> WindowProcess(xcb_connection_t* conn, xcb_window_t window);

// The window probe of a share: 1 the window exists (and *owner_pid, when given, is its
// owner's process id, 0 when unknown), 0 it does not (BadWindow), -1 the query failed
// (a dead connection, no answer in time).
int WindowExists(xcb_connection_t* conn, xcb_window_t window, int32_t* owner_pid);

// Our own process's id as the X server knows it (X-Resource's id of this connection's
// client); 0 when the server cannot tell. It differs from getpid() when we run in a PID
// namespace of our own (a sandbox): the server's process ids then name no process of ours.
Result<int32_t> OwnProcess(xcb_connection_t* conn);

// The program file of a process ("/proc/PID/exe"), or empty when it cannot be read.
std::string ProcessPath(int32_t pid);

}  // namespace orvy::platform
