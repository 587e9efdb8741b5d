// The program's run after single instance has been decided: the log, the launch mode, App,
// the desktop with its main window, the event loop, and the shutdown order when it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "shell/app.h"

namespace orvy::shell {

using DesktopFactory = std::function<Result<std::unique_ptr<platform::Desktop>>(std::shared_ptr<platform::Instance>,
                                                                               platform::AppOptions)>;

struct Launch {
  std::vector<std::string> args;  // without the program name
  // From ClaimInstance; null runs without single instance.
  std::shared_ptr<platform::Instance> instance;
  // The process environment when empty (the log's and the page storage's folders).
  core::Getenv getenv;
  // CreateDesktop when empty; tests make a FakeDesktop.
  DesktopFactory make_desktop;
  AppDeps deps;
  // Called once App exists, before the desktop (tests keep a pointer).
  std::function<void(App&)> on_app;
};

// The application's title bar, task list and "about" name.
inline constexpr const char* kAppName = "Orvy";
inline constexpr const char* kDescription = "Voice and text for your crew (v0.9.6)";

// Runs until the user quits; the process's exit status.
int RunShell(Launch launch);

// The main window's options for a launch mode.
platform::WindowOptions MainWindowOptions(const std::string& start_state);

}  // namespace orvy::shell
