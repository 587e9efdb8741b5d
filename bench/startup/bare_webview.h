// A bare web view in a window, for comparison with the client's start-up.
#pragma once

#include <functional>

// Opens the window and runs its loop. At the page's first script message it calls
// on_first_message on the main thread with a quit function that any thread may call; the
// loop runs until then. 0, or 1 without a display.
int RunBareWebView(std::function<void(std::function<void()> quit)> on_first_message);
