// A bare web view in a window, for comparison with the client's start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

// What the bare web view loads.
enum class BarePage {
  // The client's own page files (page_files.h) under the client's scheme, as its shell
  // serves them, with the client's page-side bridge script over a stub of the native side
  // that answers the page's start-up calls as a fresh client does. The page's first call is
  // the first message; Boot's answer is the moment the client's round waits for.
  same,
  // One inline line of HTML whose script posts one message at once.
  one_line,
};

// Opens the window and runs its loop. At the page's first call (or message) it calls
// on_first_message, and once the page is up (the same page: after Boot is answered; the one
// line: at the view's first draw after the message, or 2 s later) on_settled with a quit
// function that any thread may call; both on the main thread. The loop runs until the quit.
// 0, or 1 without a display.
int RunBareWebView(BarePage page, std::function<void()> on_first_message,
                   std::function<void(std::function<void()> quit)> on_settled);

// One round of the bare web view for the driver: runs it, takes the first message as the
// page's first call, and reports (round_report.h) once the page has drawn for a while, as
// the client's round does. exec_ns: the driver's clock when it spawned this process.
int RunBareRound(BarePage page, int64_t exec_ns);
