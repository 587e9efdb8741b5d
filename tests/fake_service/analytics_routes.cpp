/*
 * Takes in batches posted to a fake HTTP route and keeps them for a test to inspect. The route's
 * handler and the test's calls meet in one shared State, under its mutex. A request has to pass
 * the app id check and then the envelope check before its items are opened; after that it is
 * recorded and takes the next scripted answer. A request refused with 404 or 400 is not recorded
 * and uses up no scripted answer.
 */
#include "fake_service/analytics_routes.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "fake_service/answers.h"

namespace orvy::fake {

using nlohmann::json;

// app_id and opener are set before the route is registered and not changed afterwards, which is
// why the handler reads them without the lock.
struct AnalyticsRoutes::State {
  std::string app_id;
  Opener opener;
  mutable std::mutex mu;  // guards script, batches
  mutable std::condition_variable arrived;
  std::deque<Response> script;
  std::vector<Batch> batches;
};

namespace {

constexpr std::string_view kPrefix = "/v1/batch/";

// The sealed field opened in place; one that does not open is marked.
void OpenField(const AnalyticsRoutes::Opener& opener, json& item, const char* key, const std::string& field,
               const std::string& kind, const std::string& identity) {
  auto it = item.find(key);
  // A field that is absent, not a string or empty holds nothing to open and stays as it was sent.
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
  std::optional<std::string> opened = opener(field, kind, identity, *it);
  // With exceptions off, bad JSON comes back as a discarded value, so text that opens but does not
  // parse is marked just like text that does not open.
  json value = opened ? json::parse(*opened, nullptr, false) : json();
  *it = opened && !value.is_discarded() ? value : json("<sealed: no>");
}

// The kind picks the identity handed to the opener: "key" for a log line, "fp" for an error, crash
// or hang, "id" for a share. An item of another kind passes through with its fields unopened.
std::string Opened(const AnalyticsRoutes::Opener& opener, json item) {
  if (!item.is_object()) return item.dump();
  std::string kind = item.value("k", "");
  if (kind == "log") {
    OpenField(opener, item, "x", "log", "log", item.value("key", ""));
  } else if (kind == "error" || kind == "crash" || kind == "hang") {
    std::string fp = item.value("fp", "");
    OpenField(opener, item, "t", "title", kind, fp);
    OpenField(opener, item, "x", "detail", kind, fp);
  } else if (kind == "share") {
    std::string id = item.value("id", "");
    OpenField(opener, item, "t", "title", kind, id);
    OpenField(opener, item, "x", "detail", kind, id);
  }
  return item.dump();
}

}  // namespace

AnalyticsRoutes::AnalyticsRoutes(FakeService& service, std::string app_id, Opener opener)
    : state_(std::make_shared<State>()) {
  state_->app_id = std::move(app_id);
  state_->opener = std::move(opener);
  // The route may outlive this object. A weak pointer lets the handler notice that and answer 503
  // instead of touching freed state.
  std::weak_ptr<State> weak = state_;
  service.Route("POST", std::string(kPrefix) + "*", [weak](const Request& req) -> Response {
    auto s = weak.lock();
    if (!s) return Json(503, "{}");
    if (req.path().substr(kPrefix.size()) != s->app_id) {
      return Json(404, R"({"error": {"code": "unknown_app", "message": "no such app"}})");
    }
    json env = json::parse(req.body, nullptr, false);
    if (!env.is_object() || !env.contains("id") || !env["id"].is_string() || !env.contains("items") ||
        !env["items"].is_array()) {
      return Json(400, R"({"error": {"code": "bad_batch", "message": "not a batch"}})");
    }
    Batch b{std::chrono::system_clock::now(), env["id"], req.body, req.headers, {}};
    // Opening is done before the lock is taken, so the test's opener does not run while mu is
    // held.
    for (const json& item : env["items"]) b.items.push_back(Opened(s->opener, item));
    Response answer = Json(202, "{}");
    {
      std::lock_guard lock(s->mu);
      s->batches.push_back(std::move(b));
      if (!s->script.empty()) {
        answer = std::move(s->script.front());
        s->script.pop_front();
      }
    }
    s->arrived.notify_all();
    return answer;
  });
}

void AnalyticsRoutes::Script(Response response) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(std::move(response));
}

std::vector<AnalyticsRoutes::Batch> AnalyticsRoutes::Batches() const {
  std::lock_guard lock(state_->mu);
  return state_->batches;
}

std::optional<AnalyticsRoutes::Batch> AnalyticsRoutes::WaitForBatch(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // "More than n" because n counts from 0: batch 0 needs a size of at least 1. A batch that is
  // already there returns at once, as a copy.
  if (!state_->arrived.wait_for(lock, timeout, [&] { return state_->batches.size() > n; })) return std::nullopt;
  return state_->batches[n];
}

}  // namespace orvy::fake
