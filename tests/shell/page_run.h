// Runs the real shell showing a test page under a display, until the page reports. The page's
// two test calls never reach App: "TestServer" gives it the fake service's address, and
// "TestReport" hands over its outcome and quits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/temp_dir.h"
#include "platform/desktop.h"
#include "platform/embedded.h"
#include "shell_run.h"

namespace orvy::shell::testing {

struct PageRun {
  int status = -1;
  nlohmann::ordered_json report;  // null when the page never reported
};

// `env` is the shell's environment (its config folder, for one); `adjust` changes the
// desktop's options last (its own outside-link handler, for one); `tweak` the launch last
// (the engine's sides, for one).
inline PageRun RunPage(const platform::EmbeddedFiles& page, const std::string& server,
                       const std::map<std::string, std::string>& env,
                       const std::function<void(platform::AppOptions&)>& adjust = {},
                       const std::function<void(Launch&)>& tweak = {}) {
  std::mutex mu;
  std::condition_variable cv;
  PageRun out;
  bool reported = false;
  platform::Desktop* desktop = nullptr;

  Journal journal;
  Launch launch = StandInLaunch(env, journal);
  launch.make_desktop = [&](std::shared_ptr<platform::Instance> instance, platform::AppOptions o)
      -> Result<std::unique_ptr<platform::Desktop>> {
    o.assets = &page;
    if (adjust) adjust(o);
    auto app = std::move(o.service);
    o.service = [&, app](const std::string& op, const nlohmann::ordered_json& args) -> Result<std::string> {
      if (op == "TestServer") return nlohmann::ordered_json(server).dump();
      if (op != "TestReport") return app(op, args);
      std::lock_guard lock(mu);
      out.report = args.at(0);
      reported = true;
      cv.notify_all();
      desktop->Quit();
      return std::string();
    };
    auto made = platform::CreateDesktop(std::move(instance), std::move(o));
    if (made.ok()) desktop = made->get();
    return made;
  };

  if (tweak) tweak(launch);
  // A page that never reports must fail the test, not hang it.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return reported; }) && desktop != nullptr) {
      desktop->Quit();
    }
  });
  out.status = RunShell(std::move(launch));
  {
    std::lock_guard lock(mu);
    reported = true;
  }
  cv.notify_all();
  watchdog.join();
  return out;
}

// The same with a config folder of its own.
inline PageRun RunPage(const platform::EmbeddedFiles& page, const std::string& server,
                       const std::function<void(platform::AppOptions&)>& adjust = {}) {
  orvy::testing::TempDir dir;
  return RunPage(page, server, {{"ORVY_CONFIG_DIR", dir.path().string()}}, adjust);
}

}  // namespace orvy::shell::testing
