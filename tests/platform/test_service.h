// The bound service of the self-check page (tests/platform/page), shared by the GUI tests
// and the demo program.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "platform/embedded.h"

const orvy::platform::EmbeddedFiles& TestPage();

namespace orvy::platform::testing {

class TestService {
 public:
  // `desktop` is set once the desktop exists (EmitEvents needs it).
  Desktop* desktop = nullptr;
  // Called with the page's report (on a worker thread).
  std::function<void(const nlohmann::ordered_json&)> on_report;

  Result<std::string> Call(const std::string& op, const nlohmann::ordered_json& args);

  // The routes of the self-check: "/echo" answers the request body, "/late" answers from
  // another thread after the handler has returned.
  Middleware Routes();

 private:
  std::mutex mu_;  // guards arrived_
  std::condition_variable cv_;
  int arrived_ = 0;
};

// AppOptions for the self-check page with this service.
AppOptions SelfCheckOptions(TestService* service);

}  // namespace orvy::platform::testing
