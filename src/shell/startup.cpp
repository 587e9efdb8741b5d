#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/startup_marks.h"
#include "common/version.h"
#include "shell/app_log.h"
#include "shell/launch.h"
#include "shell/desktop/paths.h"

const orvy::platform::EmbeddedFiles& OrvyPage();

namespace orvy::shell {

platform::WindowOptions MainWindowOptions(const std::string& start_state) {
  platform::WindowOptions o;
  o.name = "main";
  o.title = kAppName;
  o.url = "/";
  o.width = 1180;
  o.height = 760;
  o.min_width = 860;
  o.min_height = 540;
  o.resizable = true;
  o.frameless = false;
  o.background = platform::Rgba{0x12, 0x0E, 0x0B, 0xFF};
  if (start_state == "hidden") {
    o.start = platform::WindowOptions::Start::hidden;
  } else if (start_state == "minimised") {
    o.start = platform::WindowOptions::Start::minimised;
  }
  return o;
}

int RunShell(Launch launch) {
  core::Getenv getenv = launch.getenv;
  if (!getenv) getenv = [](const char* name) -> const char* { return std::getenv(name); };
  if (!launch.deps.core.getenv) launch.deps.core.getenv = getenv;

  // The log first, so that everything after it lands there.
  if (Status s = SetupAppLog(LogPath(getenv)); !s.ok()) LogLine(s.error().text());
  MarkStartup("log");
  std::string start_state = StartState(launch.args);
  Logf("orvy %s starting", std::string(kVersion).c_str());

  // A media server on this machine (the demo's) is reached only when the developer asks:
  // otherwise ICE refuses loopback candidates, so that no service makes the client probe
  // its own ports.
  if (const char* v = getenv("ORVY_VOICE_LOOPBACK"); v != nullptr && std::string_view(v) == "1") {
    launch.deps.engine.network.allow_loopback = true;
    launch.deps.engine.network.local_addresses = {"127.0.0.1"};
  }

  // Analytics, then App around it. App is never freed: background tasks and the desktop's
  // worker threads may still reach it while the process ends.
  auto events = std::make_shared<platform::EventQueue>();
  auto* app = new App(std::move(launch.deps), events);
  if (launch.on_app) launch.on_app(*app);
  // A launch the user did not ask for (login item, background) starts its analytics idle.
  if (!start_state.empty()) app->analytics().SetActive(false);
  app->Go([app] { app->updates().FreshenIcon(); });
  // The desktop does not exist yet: these links wait for Boot.
  for (const auto& link : SchemeLinks(launch.args)) app->HandleDeepLink(link);
  MarkStartup("app");

  platform::AppOptions o;
  o.name = kAppName;
  // The bundle's picture as the window icon; without one the desktop entry's theme icon.
  o.icon_png = app->updates().BundleIcon();
  o.description = kDescription;
  o.service = [app](const std::string& op, const nlohmann::ordered_json& args) { return app->Call(op, args); };
  o.assets = &OrvyPage();
  o.middleware = app->Assets();
  o.on_quit = [app] { return app->MarkQuitting(); };
  o.on_shutdown = [app] { app->Shutdown(); };
  o.on_second_launch = [app](std::vector<std::string> args) { app->OnSecondLaunch(args); };
  o.on_open_url = [app](std::string url) { app->HandleDeepLink(url); };
  o.on_reopen = [app] { app->ShowMain(); };
  o.events = events;
  o.storage_dir = WebStorageDir(getenv);
  o.sheet_storage_dir = SheetStorageDir(getenv);
  DesktopFactory make = launch.make_desktop ? launch.make_desktop : platform::CreateDesktop;
  auto made = make(launch.instance, std::move(o));
  if (!made.ok()) {
    std::fprintf(stderr, "Error: %s\n", made.error().text().c_str());
    app->Shutdown();
    app->WaitForTasks();
    return 1;
  }
  std::unique_ptr<platform::Desktop> desktop = std::move(*made);
  MarkStartup("desktop");
  app->SetDesktop(desktop.get());
  app->SetInstance(launch.instance);

  platform::Window* w = desktop->CreateWindow(MainWindowOptions(start_state));
  app->SetMainWindow(w);
  w->On(platform::WindowEvent::focus, [app] { app->OnWindowFocus(); });
  w->On(platform::WindowEvent::blur, [app] { app->OnWindowBlur(); });
  w->OnClosing([app] { return app->HideInsteadOfClose(); });
  for (auto e : {platform::WindowEvent::show, platform::WindowEvent::hide, platform::WindowEvent::minimise,
                 platform::WindowEvent::unminimise, platform::WindowEvent::restore}) {
    w->On(e, [app] { app->OnWindowChanged(); });
  }
  MarkStartup("window");

  // The shutdown order runs inside Run, once, whichever way the quit came.
  Status run = desktop->Run();
  app->DetachDesktop();
  desktop.reset();
  app->WaitForTasks();
  if (!run.ok()) {
    std::fprintf(stderr, "Error: %s\n", run.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvy::shell
