// The desktop layer on its own: the self-check page in a window titled "Orvy", with single
// instance. It prints what happens on standard output, one line each:
//   second launch: <args>   open outside: <url>   quit   shutdown   report: <the page's findings>
//   platform_demo [--app-id=ID] [--start=hidden|minimised] [--quit-after-report]
#include <cstdio>
#include <cstring>
#include <string>

#include "test_service.h"

using namespace orvy::platform;

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string app_id = "se.quillmoor.orvy.demo";
  WindowOptions::Start start = WindowOptions::Start::normal;
  bool quit_after_report = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--app-id=", 0) == 0) app_id = a.substr(9);
    if (a == "--start=hidden") start = WindowOptions::Start::hidden;
    if (a == "--start=minimised") start = WindowOptions::Start::minimised;
    if (a == "--quit-after-report") quit_after_report = true;
  }
  // First of all: is another one running?
  InstanceClaim claim = ClaimInstance(app_id, argc, argv);
  if (claim.forwarded) return claim.exit_code;

  testing::TestService service;
  AppOptions o = testing::SelfCheckOptions(&service);
  o.on_second_launch = [](std::vector<std::string> args) {
    std::string line = "second launch:";
    for (const auto& a : args) line += " " + a;
    Say(line);
  };
  o.on_quit = [] {
    Say("quit");
    return true;
  };
  o.on_shutdown = [] { Say("shutdown"); };
  // The self-check opens a web link; say so rather than start a browser.
  o.open_external = [](const std::string& url) { Say("open outside: " + url); };
  auto made = CreateDesktop(claim.instance, o);
  if (!made.ok()) {
    std::fprintf(stderr, "platform_demo: %s\n", made.error().text().c_str());
    return 1;
  }
  Desktop* d = made->get();
  service.desktop = d;
  service.on_report = [&](const nlohmann::ordered_json& r) {
    Say("report: " + r.dump());
    if (quit_after_report) d->Quit();
  };
  WindowOptions wo;
  wo.title = "Orvy";
  wo.width = 1180;
  wo.height = 760;
  wo.min_width = 860;
  wo.min_height = 540;
  wo.background = Rgba{0x12, 0x0E, 0x0B, 0xFF};
  wo.start = start;
  Window* w = d->CreateWindow(wo);
  w->OnClosing([w] {
    w->Hide();
    return false;
  });
  orvy::Status run = d->Run();
  if (!run.ok()) {
    std::fprintf(stderr, "Error: %s\n", run.error().text().c_str());
    return 1;
  }
  return 0;
}
