/*
 * Answers the self-check page's calls: named operations go through Call and HTTP requests through
 * the middleware, and SelfCheckOptions binds both to one service object. An operation gives a
 * string or an error, and a name it doesn't know is an error too. Only "Barrier" calls share
 * state: they count themselves in arrived_ under mu_ and wait on cv_ for one another.
 */
#include "test_service.h"

#include <chrono>
#include <thread>

namespace orvy::platform::testing {

Result<std::string> TestService::Call(const std::string& op, const nlohmann::ordered_json& args) {
  if (op == "Echo") return args.dump();
  if (op == "Fail") return Error::Service(APIError{"rate_limited", "you are sending too fast", 2500}).wrap("send");
  if (op == "Barrier") {
    int want = args.at(0).get<int>();
    std::unique_lock lock(mu_);
    // The count is never reset: with want 3 the first two calls wait and the third wakes them, but
    // a later call with want 3 passes at once.
    ++arrived_;
    cv_.notify_all();
    // A bound only so that a broken desktop fails rather than hangs.
    bool met = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= want; });
    return std::string(met ? "true" : "false");
  }
  if (op == "EmitEvents") {
    int n = args.at(0).get<int>();
    for (int i = 0; i < n; ++i) {
      desktop->Emit("test:event", nlohmann::ordered_json{{"i", i}, {"last", i == n - 1}}.dump());
    }
    return std::string();
  }
  if (op == "Report") {
    if (on_report) on_report(args.at(0));
    return std::string();
  }
  return Error("unknown operation " + op);
}

Middleware TestService::Routes() {
  return [](HttpHandler next) -> HttpHandler {
    return [next](std::shared_ptr<const HttpRequest> req, std::shared_ptr<Responder> r) {
      if (req->path == "/echo") {
        auto body = ReadAll(*req->body, 1 << 20);
        HttpResponse resp;
        resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
        resp.body = body.ok() ? req->method + " " + *body : body.error().text();
        return r->Finish(resp);
      }
      if (req->path == "/late") {
        // The thread holds its own copy of r, so the responder outlives the handler that has
        // already returned.
        std::thread([r] {
          HttpResponse resp;
          resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
          resp.body = "late";
          r->Finish(resp);
        }).detach();
        return;
      }
      next(std::move(req), std::move(r));
    };
  };
}

AppOptions SelfCheckOptions(TestService* service) {
  AppOptions o;
  o.name = "Orvy";
  o.description = "desktop self-check";
  o.assets = &TestPage();
  o.middleware = service->Routes();
  // The page opens a web link; no browser is started for it.
  o.open_external = [](const std::string&) {};
  // The options keep the bare pointer, so the service must outlive them and whatever calls the
  // function.
  o.service = [service](const std::string& op, const nlohmann::ordered_json& args) { return service->Call(op, args); };
  return o;
}

}  // namespace orvy::platform::testing
