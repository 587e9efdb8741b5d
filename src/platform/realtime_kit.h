// RealtimeKit: the desktop's daemon that makes a thread of an ordinary user's process
// real-time, within limits it sets, over the system bus. Internal to the platform layer.
#pragma once

#include <sys/types.h>

#include "common/result.h"

namespace orvy::platform {

// Asks RealtimeKit on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) to make the kernel
// thread `tid` of this process round-robin real-time at `priority`, or at the daemon's
// maximum when that is lower. The daemon grants only to a process whose RLIMIT_RTTIME
// is no more than its own limit: it is lowered to that first (it is never raised). Returns
// the priority granted; an error when there is no bus or no daemon, or it refused.
// Blocks for up to a second on a bus that does not answer.
Result<int> MakeRealtimeThroughKit(pid_t tid, int priority);

}  // namespace orvy::platform
