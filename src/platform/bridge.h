// The page's calls of the bound service. The page posts {"op", "args"} as JSON text (text,
// because objects posted as objects lose their key order on the way); the call runs on a
// worker thread and its reply goes back as JSON text:
//   {"result": <the operation's JSON>}
//   {"error": {"message": "...", "cause": {"code", "message", "retry_after_ms"}}}
// where "cause" is there only for an error answer of the service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/desktop.h"
#include "platform/worker_pool.h"

namespace orvy::platform {

struct PageCall {
  std::string op;
  nlohmann::ordered_json args;  // always an array
};

Result<PageCall> ParseCall(std::string_view text);
std::string EncodeReply(const Result<std::string>& result);

class Bridge {
 public:
  Bridge(ServiceCall service, WorkerPool* pool)
      : service_(std::make_shared<const ServiceCall>(std::move(service))), pool_(pool) {}

  // Runs the call on a worker; `done` gets the reply there. Without a worker (the pool has
  // stopped) `done` is never called. A call that outlives the bridge (left behind at quit)
  // keeps the service it runs.
  void Handle(std::string message, std::function<void(std::string reply)> done);
  // The same, on the calling thread.
  std::string Call(std::string_view message) const;

 private:
  static std::string Run(const ServiceCall& service, std::string_view message);

  std::shared_ptr<const ServiceCall> service_;
  WorkerPool* pool_;
};

}  // namespace orvy::platform
