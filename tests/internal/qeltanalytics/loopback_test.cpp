// The client over loopback against the fake service's batch endpoint, through the libcurl
// transport: what arrives on the wire, opened with the service's key, and the faults of a
// service that resets, answers too much or never answers.
#include <gtest/gtest.h>

#include <iostream>

#include <thread>

#include "fake_service/analytics_routes.h"
#include "fake_service/answers.h"
#include "internal/qeltanalytics/harness.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

struct Loopback {
  fake::FakeService service;
  std::unique_ptr<Harness> h;
  std::unique_ptr<fake::AnalyticsRoutes> routes;

  explicit Loopback(bool start) {
    h = std::make_unique<Harness>(std::function<void(Config&)>{}, start, CurlTransport(),
                                  "127.0.0.1:" + std::to_string(service.port()));
    const testing::Recipient& key = h->service;
    routes = std::make_unique<fake::AnalyticsRoutes>(
        service, h->r->key.id,
        [&key](const std::string& field, const std::string& kind, const std::string& identity,
               const std::string& sealed) -> std::optional<std::string> {
          std::optional<Json> v = key.OpenValue(sealed, field, kind, identity);
          if (!v) return std::nullopt;
          return v->dump();
        });
  }
};

TEST(Loopback, TheEnvelopeAndItemsAsTheServiceReadsThem) {
  Loopback lb(true);
  lb.h->NoSessions();
  Client& c = *lb.h->client;
  c.Event("app_opened", {{"platform", "linux"}});
  c.Log(2, "share.cut", {{"from_kbps", 900}, {"limit", "uplink"}, {"bogus", 1}});
  c.Error(std::runtime_error("could not read /home/alice/notes.txt"));
  c.Close();
  std::vector<fake::AnalyticsRoutes::Batch> batches = lb.routes->Batches();
  ASSERT_FALSE(batches.empty());
  std::vector<Json> items;
  for (const auto& b : batches) {
    Json env = Json::parse(b.envelope);
    EXPECT_EQ(env["id"], b.id);
    EXPECT_EQ(env["dev"]["os"], "linux");
    EXPECT_EQ(env["sdk"], "cpp/1.1.1");
    EXPECT_EQ(env["app"]["release"], "0.9.6");
    fake::Request probe{"POST", "/", b.headers, "", 0};
    EXPECT_EQ(probe.header("Expect"), nullptr);
    EXPECT_EQ(probe.header("Authorization"), nullptr);
    EXPECT_EQ(probe.header("Accept"), nullptr);
    ASSERT_NE(probe.header("Content-Type"), nullptr);
    EXPECT_EQ(*probe.header("Content-Type"), "application/json");
    for (const std::string& item : b.items) items.push_back(Json::parse(item));
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["p"], Json({{"platform", "linux"}}));
  EXPECT_EQ(items[1]["x"], Json({{"from_kbps", 900}, {"limit", "uplink"}}));
  EXPECT_EQ(items[1]["pd"], 1);
  EXPECT_EQ(items[2]["t"]["type"], "std::runtime_error");
  EXPECT_EQ(items[2]["t"]["message"], "could not read ~/notes.txt");
  EXPECT_TRUE(items[2]["x"].is_object());
}

TEST(Loopback, ResetsAndOversizedAnswers) {
  Loopback lb(false);
  Harness& h = *lb.h;
  lb.routes->Script(fake::Reset());
  lb.routes->Script(fake::HugeJson(70'000));
  {
    std::lock_guard lock(h.r->mu);
    Enqueue(*h.r, {{"k", "event"}, {"n", "app_opened"}}, h.Now(), false);
  }
  h.Tick();
  {
    std::lock_guard lock(h.r->mu);
    ASSERT_EQ(h.r->retry.size(), 1u);
    EXPECT_EQ(h.r->retry[0].tries, 1);
  }
  h.Advance(10s);
  h.Tick();
  EXPECT_TRUE(h.r->retry.empty());  // 202, its body read only in part
  std::vector<fake::AnalyticsRoutes::Batch> batches = lb.routes->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].id, batches[0].id);
}

TEST(Loopback, AnAppIdOtherThanTheKeysIsRefused) {
  fake::FakeService service;
  Harness h({}, false, CurlTransport(), "127.0.0.1:" + std::to_string(service.port()));
  fake::AnalyticsRoutes routes(service, "someotherappid0", [](auto&&...) { return std::nullopt; });
  {
    std::lock_guard lock(h.r->mu);
    Enqueue(*h.r, {{"k", "event"}, {"n", "app_opened"}}, h.Now(), false);
  }
  h.Tick();
  EXPECT_TRUE(h.r->stopped);  // a 404 ends delivery for the run
  EXPECT_TRUE(routes.Batches().empty());
}

TEST(Loopback, CloseAgainstAServiceThatNeverAnswers) {
  Loopback lb(true);
  lb.h->NoSessions();
  lb.routes->Script(fake::Delayed(60s, fake::Json(202, "{}")));
  lb.routes->Script(fake::Delayed(60s, fake::Json(202, "{}")));
  lb.h->client->Event("app_opened");
  ASSERT_TRUE(lb.routes->WaitForBatch(0));
  auto start = std::chrono::steady_clock::now();
  lb.h->client->Close();
  // Its last flush has 2 s: far less than the answer that never comes, however loaded the
  // machine.
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 20s);
  std::cout << "Close took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  std::lock_guard lock(lb.h->r->mu);
  ASSERT_EQ(lb.h->r->retry.size(), 1u);  // filed as a transport error, twice
  EXPECT_EQ(lb.h->r->retry[0].tries, 2);
}

}  // namespace
}  // namespace orvy::qeltanalytics
