// The desktop portal's screen cast (org.freedesktop.portal.ScreenCast on the session bus):
// how a program in a Wayland session gets the pictures of a screen or a window. The desktop
// shows its own picker; the portal answers with a PipeWire node and a connection to the
// PipeWire daemon that may read only that node.
//
// Each cast has a D-Bus connection of its own: the portal closes a session whose owner
// leaves the bus, so a cast that is dropped (or a process that dies) never leaves a stream
// or the desktop's "sharing" indicator behind.
//
// Calls block their thread: a cast waits for the user in the picker (up to kPickWait), or
// until the caller cancels it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cancel.h"
#include "common/result.h"

namespace orvy::platform {

inline constexpr auto kPickWait = std::chrono::minutes(3);

inline constexpr const char* kScreenCastPortal = "org.freedesktop.portal.ScreenCast";

struct CastRequest {
  bool window = false;
  // A token from an earlier cast of the same kind: the desktop may then skip the picker.
  std::string restore_token;
};

class PortalCast {
 public:
  virtual ~PortalCast() = default;  // closes the session (the desktop stops the stream)
  // The PipeWire connection to read the node with; the first call takes it, later ones get -1.
  virtual int TakeRemote() = 0;
  virtual uint32_t node() const = 0;
  // The stream's size as the portal tells it; 0 when it does not.
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;
  // The token for the next cast of the same kind, or empty.
  virtual const std::string& restore_token() const = 0;
};

// Runs CreateSession, SelectSources (the kind asked for, the cursor drawn in, the choice
// kept while this program runs where the portal can), Start and OpenPipeWireRemote. The
// user's cancel in the picker is "canceled" (ErrorKind::canceled), and so is `cancel`
// firing (it may be null) while the cast waits: the portal's dialog and session are closed
// then, and the call returns at once. A portal's failure is its own text.
Result<std::unique_ptr<PortalCast>> StartPortalCast(const CastRequest& request, const CancelPtr& cancel = nullptr);

}  // namespace orvy::platform
