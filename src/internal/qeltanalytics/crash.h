// Crash capture: when the process dies of a fatal signal or an uncaught exception, a crash
// text lands in a file chosen at run time, to be read back (ParseCrash) at the next start.
// The text, written without allocating:
//   fatal signal 11 (SIGSEGV) at 0x0          or   terminate: std::runtime_error: what
//   thread 4242 [running]:
//   _ZN4orvy5shell3App3RunEv(...)
//   \t/usr/bin/orvy +0x1a2b3
//   ...
//   (an empty line)
// Names stay mangled here and are read from the dynamic symbol table, so the executable
// must export its symbols (-rdynamic); a function it does not export shows as "??".
#pragma once

#include <string>

#include "common/result.h"

namespace orvy::qeltanalytics::crash {

// Opens path (created or truncated, mode 0600) as the destination of the crash text and
// catches SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and std::terminate. After
// writing, the previous handler is put back and the signal raised again, so the process
// still dies of its signal. Arming again only moves the destination to the new file.
// The alternate signal stack that catches a stack overflow serves the thread that first
// armed (the main thread at start-up).
Result<void> Arm(const std::string& path);
// Puts the previous handlers back and closes the file; harmless when not armed.
void Disarm();

}  // namespace orvy::qeltanalytics::crash
