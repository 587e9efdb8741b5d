// A D-Bus connection of our own, rather than GIO's shared one, which ends the process when
// its bus goes away; and the text of a D-Bus error.
#pragma once

#include <gio/gio.h>

#include <string>

#include "common/result.h"

namespace orvy::platform {

// A new connection to the session or system bus, owned by the caller (g_object_unref).
// The error says which bus could not be reached and why.
Result<GDBusConnection*> ConnectPrivateBus(GBusType type);

// The message of a GError without the remote error's name, freeing the error.
std::string TakeErrorText(GError* error, const char* fallback = "unknown error");

}  // namespace orvy::platform
