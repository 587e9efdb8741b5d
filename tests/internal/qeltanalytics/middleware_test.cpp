// The request middleware: counts per route, method, status class and duration rolled into
// events each minute, and a handler that throws reported and answered.
#include <gtest/gtest.h>

#include "internal/qeltanalytics/harness.h"
#include "internal/qeltanalytics/middleware.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

// What came of one request; response stays empty when the handler finished nothing.
struct Served {
  std::optional<platform::HttpResponse> response;
};

Served Serve(const platform::HttpHandler& handler, std::string method, std::string path = "/api/thing") {
  auto req = std::make_shared<platform::HttpRequest>();
  req->method = std::move(method);
  req->path = std::move(path);
  req->body = platform::ViewSource("");
  Served out;
  // The callback writes to a local of Serve, so a handler must finish before it returns; one that
  // answered later would write to a dead object.
  auto responder = std::make_shared<platform::Responder>([&out](platform::HttpResponse r) { out.response = r; });
  handler(req, responder);
  return out;
}

platform::HttpHandler Answer(int status, Harness* h = nullptr, std::chrono::milliseconds took = 0ms) {
  return [=](std::shared_ptr<const platform::HttpRequest>, std::shared_ptr<platform::Responder> out) {
    // Moves the clock while the request is still open, so the middleware measures exactly this
    // duration and the test does not sleep.
    if (h) h->Advance(took);
    platform::HttpResponse r;
    r.status = status;
    out->Finish(r);
  };
}

// The request events posted once the client closed, a minute on.
std::vector<Json> RequestEvents(Harness& h) {
  // Ends the minute that the counts belong to; Close then sends them. The client is closed
  // afterwards, so a test makes its requests first and calls this once.
  h.Advance(60s);
  h.client->Close();
  std::vector<Json> out;
  for (const Json& env : h.http->Posts()) {
    for (const Json& item : env["items"]) {
      if (item.value("n", "") == "http_request") out.push_back(item);
    }
  }
  return out;
}

TEST(Middleware, ManyRequestsOfOneKeyInAMinute) {
  Harness h({}, true);
  platform::HttpHandler handler = Middleware(h.client)(Answer(204));
  for (int i = 0; i < 120'000; ++i) Serve(handler, "GET");
  std::vector<Json> events = RequestEvents(h);
  // An event's count stops at 100,000, so 120,000 requests of one key become two events of 100,000
  // and 20,000 and no request is lost.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["c"], 100000);
  EXPECT_EQ(events[1]["c"], 20000);
  EXPECT_EQ(events[0]["p"], Json({{"route", "(other)"}, {"method", "get"}, {"status", "2xx"}, {"dur", 0}}));
}

// Five requests give four keys: PROPFIND and OPTIONSXYZ both count as method "other" with the same
// route, status and duration. A duration becomes the lower edge of its bucket, so 300 ms is
// reported as 250 and 3 s as 2500. Methods come out in lower case, and the route is the template,
// not the path with its 42.
TEST(Middleware, TheKeyOfARequest) {
  Harness h([](Config& c) { c.plan = R"({"qelt_analytics_plan": 1, "routes": ["GET /api/users/{id}"]})"; }, true);
  platform::Middleware mw = Middleware(h.client);
  Serve(mw(Answer(200)), "PROPFIND");
  Serve(mw(Answer(404, &h, 300ms)), "delete", "/api/users/42");
  Serve(mw(Answer(200, &h, 3s)), "OPTIONS");
  Serve(mw(Answer(200)), "OPTIONSXYZ");  // its first 8 bytes are no method
  Serve(mw([](auto, auto) {}), "PATCH");  // wrote nothing: counted as 200
  std::vector<Json> events = RequestEvents(h);
  std::set<Json> got;
  for (const Json& e : events) got.insert(e["p"]);
  std::set<Json> want = {
      {{"route", "(other)"}, {"method", "other"}, {"status", "2xx"}, {"dur", 0}},
      {{"route", "/api/users/:id"}, {"method", "delete"}, {"status", "4xx"}, {"dur", 250}},
      {{"route", "(other)"}, {"method", "options"}, {"status", "2xx"}, {"dur", 2500}},
      {{"route", "(other)"}, {"method", "patch"}, {"status", "2xx"}, {"dur", 0}},
  };
  EXPECT_EQ(got, want);
}

TEST(Middleware, AHandlerThatThrows) {
  Harness h({}, true);
  platform::Middleware mw = Middleware(h.client);
  Served before = Serve(mw([](auto, auto) { throw std::runtime_error("boom"); }), "GET");
  ASSERT_TRUE(before.response);
  EXPECT_EQ(before.response->status, 500);
  EXPECT_EQ(before.response->body, "Internal Server Error\n");
  // The answer is already out when this one throws. The 201 stands and is counted as 2xx, but the
  // exception is still reported.
  Served after = Serve(mw([](auto, std::shared_ptr<platform::Responder> out) {
                         platform::HttpResponse r;
                         r.status = 201;
                         out->Finish(r);
                         throw std::runtime_error("late");
                       }),
                       "POST");
  EXPECT_EQ(after.response->status, 201);
  // AbortResponse is meant for the server, so it passes through. The checks below show that the
  // PUT is neither counted nor reported.
  EXPECT_THROW(Serve(mw([](auto, auto) { throw AbortResponse{}; }), "PUT"), AbortResponse);

  std::vector<Json> events = RequestEvents(h);
  std::set<std::string> statuses;
  for (const Json& e : events) statuses.insert(e["p"]["method"].get<std::string>() + " " + e["p"]["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::set<std::string>{"get 5xx", "post 2xx"}));
  int reports = 0;
  for (const Json& env : h.http->Posts()) {
    for (const Json& item : env["items"]) {
      if (item["k"] == "error") {
        ++reports;
        EXPECT_EQ(item["mech"], "middleware");
        EXPECT_EQ(item["handled"], false);
      }
    }
  }
  EXPECT_EQ(reports, 2);
}

TEST(Middleware, WithoutUsageConsentNothingIsCounted) {
  // Usage is refused while diagnostics is granted, so it is the usage switch alone that stops the
  // counting.
  Harness h([](Config& c) { c.consent = Consent{false, true}; }, true);
  Serve(Middleware(h.client)(Answer(200)), "GET");
  EXPECT_TRUE(RequestEvents(h).empty());
}

}  // namespace
}  // namespace orvy::qeltanalytics
