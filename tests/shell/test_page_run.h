// The whole shell showing a test page in the real desktop. The page's own two calls never
// reach App: "TestServer" answers the fake service's address, "TestReport" hands over the
// page's outcome and quits. A page that never reports fails its test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/embedded.h"
#include "shell_run.h"

namespace orvy::shell::testing {

struct TestPageRun {
  int status = -1;
  nlohmann::ordered_json report;  // null when the page never reported
};

// `adjust` may change the desktop's options further (an open_external of the test's own).
inline TestPageRun RunTestPage(const platform::EmbeddedFiles& page, const std::string& server_url,
                               const std::map<std::string, std::string>& env,
                               std::function<void(platform::AppOptions&)> adjust = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  TestPageRun run;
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
      if (op == "TestServer") return nlohmann::ordered_json(server_url).dump();
      if (op != "TestReport") return app(op, args);
      std::lock_guard lock(mu);
      run.report = args.at(0);
      reported = true;
      cv.notify_all();
      desktop->Quit();
      return std::string();
    };
    auto made = platform::CreateDesktop(std::move(instance), std::move(o));
    if (made.ok()) desktop = made->get();
    return made;
  };
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return reported; }) && desktop != nullptr) {
      desktop->Quit();
    }
  });
  run.status = RunShell(std::move(launch));
  {
    std::lock_guard lock(mu);
    reported = true;
  }
  cv.notify_all();
  watchdog.join();
  return run;
}

}  // namespace orvy::shell::testing
