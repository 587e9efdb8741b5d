/*
 * Builds one handler chain at construction, then runs each request through it on a pool thread.
 * Start wraps `send` in a Responder that the chain answers through, and an exception leaving the
 * chain is logged and answered with a 500.
 */
#include "platform/request_runner.h"

#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "platform/embedded.h"
#include "platform/origin.h"

namespace orvy::platform {

RequestRunner::RequestRunner(const AppOptions& options, WorkerPool* pool) : pool_(pool) {
  HttpHandler assets;
  if (options.assets != nullptr) {
    assets = EmbeddedHandler(options.assets);
  } else {
    assets = [](std::shared_ptr<const HttpRequest>, std::shared_ptr<Responder> r) {
      r->Finish(HttpError(404, "not found"));
    };
  }
  chain_ = std::make_shared<const HttpHandler>(options.middleware ? options.middleware(std::move(assets))
                                                                 : std::move(assets));
}

void RequestRunner::Start(std::shared_ptr<HttpRequest> request, std::function<void(HttpResponse)> send) {
  auto responder = std::make_shared<Responder>([send = std::move(send)](HttpResponse response) {
    // Set at this last step so that error answers, the 404 and 500 included, carry the header too.
    response.headers.Set("Access-Control-Allow-Origin", std::string(kAppOrigin));
    send(std::move(response));
  });
  // The task copies chain_ instead of capturing `this`, so it can still run after the runner is
  // gone.
  pool_->Submit([chain = chain_, request = std::move(request), responder]() mutable {
    try {
      (*chain)(request, responder);
    } catch (const std::exception& e) {
      Logf("platform: request %s %s failed: %s", request->method.c_str(), Quote(request->path).c_str(), e.what());
      responder->Finish(HttpError(500, "internal error"));
    }
  });
}

}  // namespace orvy::platform
