// A bare web view in a window, for comparison with the client's start-up.
#pragma once

#include <cstdint>
#include <functional>

// Opens the window and runs its loop. At the page's first script message it calls
// on_first_message, and at the view's first draw after that (or 2 s later) on_drawn with a
// quit function that any thread may call; both on the main thread. The loop runs until the
// quit. 0, or 1 without a display.
int RunBareWebView(std::function<void()> on_first_message, std::function<void(std::function<void()> quit)> on_drawn);

// One round of the bare web view for the driver: runs it, takes the first message as the
// page's first call, and reports (round_report.h) once the page has drawn for a while, as
// the client's round does. exec_ns: the driver's clock when it spawned this process.
int RunBareRound(int64_t exec_ns);
