// Runs the page's requests to our origin through the route chain and the asset server on
// worker threads, and hands each answer back once, with our origin allowed to read it
// (WebKit refuses the page's fetch of a custom scheme without that header).
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop.h"
#include "platform/worker_pool.h"

namespace orvy::platform {

class RequestRunner {
 public:
  RequestRunner(const AppOptions& options, WorkerPool* pool);

  // `send` gets the answer once, on whichever thread finishes the request.
  void Start(std::shared_ptr<HttpRequest> request, std::function<void(HttpResponse)> send);

 private:
  // Shared with the requests: one left behind at quit keeps the chain it runs.
  std::shared_ptr<const HttpHandler> chain_;
  WorkerPool* pool_;
};

}  // namespace orvy::platform
