// The GIF search service's client against the fake service standing in for it: the address
// and query it asks for, the one header it sends, its bounds, and its errors.
#include <gtest/gtest.h>

#include <thread>

#include "fake_service/answers.h"
#include "ops_fixture.h"
#include "shell/ops/gif_client.h"

namespace orvy::shell::ops {
namespace {

using namespace std::chrono_literals;

class OpsGif : public OpsFixture, public ::testing::Test {
 protected:
  OpsGif() {
    ctx_.gif = std::make_shared<GifClient>(GifClient::Options{.base = svc_.url()});
    ctx_.go = [this](std::function<void()> fn) { tasks_.emplace_back(std::move(fn)); };
    svc_.Route("*", "/api/v1/*", [](const fake::Request&) { return fake::Json(200, R"({"data": []})"); });
  }
  ~OpsGif() override { JoinTasks(); }
  void JoinTasks() {
    for (std::thread& t : tasks_) t.join();
    tasks_.clear();
  }
  std::vector<std::thread> tasks_;
};

// The queries are Python's urllib.parse.urlencode of the same pairs, in the same order.
TEST_F(OpsGif, SearchAsksForTheQueryOfItsParametersInKeyOrder) {
  struct Case {
    std::string args, target;
  };
  const std::vector<Case> cases = {
      {R"(["k", " cats & dogs+~* ", 0, "tr_TR", "c 1/é"])",
       "/api/v1/k/gifs/search?content_filter=medium&customer_id=c+1%2F%C3%A9&format_filter=gif%2Cwebp%2Cmp4%2Cjpg"
       "&locale=tr_TR&page=1&per_page=24&q=cats+%26+dogs%2B~%2A"},
      // Only spaces: the trending list, no "q"; no locale when empty; the customer id always.
      {R"(["k", " \t ", -3, "", ""])",
       "/api/v1/k/gifs/trending?content_filter=medium&customer_id=&format_filter=gif%2Cwebp%2Cmp4%2Cjpg&page=1"
       "&per_page=24"},
      {R"(["k", "x", 7, "", "c"])",
       "/api/v1/k/gifs/search?content_filter=medium&customer_id=c&format_filter=gif%2Cwebp%2Cmp4%2Cjpg&page=7"
       "&per_page=24&q=x"},
      // The key stays one segment.
      {R"(["a/b?c", "", 1, "", "c"])",
       "/api/v1/a%2Fb%3Fc/gifs/trending?content_filter=medium&customer_id=c&format_filter=gif%2Cwebp%2Cmp4%2Cjpg"
       "&page=1&per_page=24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    svc_.ClearRequests();
    Result<std::string> r = Call("GifSearch", c.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, R"({"data": []})");
    std::vector<fake::Request> seen = svc_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    // The one header of ours; nothing of the chat service's.
    ASSERT_NE(seen[0].header("Accept"), nullptr);
    EXPECT_EQ(*seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), nullptr);
    EXPECT_EQ(seen[0].header("Accept-Language"), nullptr);
    EXPECT_EQ(seen[0].body, "");
  }
}

TEST_F(OpsGif, SearchErrorsAndBounds) {
  svc_.Route("GET", "/api/v1/limited/*", [](const fake::Request&) { return fake::ApiError(429, "slow", "slow down"); });
  Result<std::string> r = Call("GifSearch", R"(["limited", "a", 1, "", ""])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "KLIPY error (429)");
  EXPECT_EQ(r.error().api(), nullptr) << "the chat service's error fields are not this service's";

  // More than the cap: the first 4 MiB, as they came.
  svc_.Route("GET", "/api/v1/huge/*", [](const fake::Request&) { return fake::HugeJson(5 << 20); });
  r = Call("GifSearch", R"(["huge", "a", 1, "", ""])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), 4194304u);
  EXPECT_EQ(r->substr(0, 2), "\"a");

  // Redirects are followed for a search.
  svc_.Route("GET", "/api/v1/moved/*", [this](const fake::Request&) {
    fake::Response m;
    m.status = 302;
    m.headers = {{"Location", svc_.url() + "/api/v1/k/gifs/trending"}};
    return m;
  });
  r = Call("GifSearch", R"(["moved", "", 1, "", ""])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"({"data": []})");

  // No answer within the bound, or none at all.
  ctx_.gif = std::make_shared<GifClient>(GifClient::Options{.base = svc_.url(), .timeout = 300ms});
  svc_.Route("GET", "/api/v1/late/*", [](const fake::Request&) { return fake::Delayed(3s, fake::Json(200, "{}")); });
  r = Call("GifSearch", R"(["late", "a", 1, "", ""])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cannot reach KLIPY");
  svc_.Route("GET", "/api/v1/gone/*", [](const fake::Request&) { return fake::Reset(); });
  r = Call("GifSearch", R"(["gone", "a", 1, "", ""])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cannot reach KLIPY");

  // An address that does not build: its own error, unchanged.
  ctx_.gif = std::make_shared<GifClient>(GifClient::Options{.base = "ftp://127.0.0.1"});
  r = Call("GifSearch", R"(["k", "a", 1, "", ""])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unsupported protocol scheme \"ftp\"");
}

TEST_F(OpsGif, WithoutAKeyNothingIsAsked) {
  ExpectFailures({
      {"GifSearch", R"(["", "cats", 1, "en", "c"])", "gif search is not set up on this server"},
      {"GifSearch", R"(["k", "cats", "1", "en", "c"])", "GifSearch: argument 3 (page) must be an integer"},
      {"GifShared", R"(["k", "g"])", "GifShared takes 4 arguments, not 2"},
  });
  for (const char* args : {R"(["", "g1", "q", "c"])", R"(["k", "", "q", "c"])"}) {
    Result<std::string> r = Call("GifShared", args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");
  }
  EXPECT_TRUE(tasks_.empty());
  EXPECT_TRUE(svc_.Requests().empty());
}

// The share report runs in the background, its query untrimmed, and reports nothing, not
// even the service's error.
TEST_F(OpsGif, ShareReportRunsInTheBackgroundAndReportsNothing) {
  Result<std::string> r = Call("GifShared", R"(["k/1", "g/1", " a&b ", "c 1"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  ASSERT_EQ(tasks_.size(), 1u);
  JoinTasks();
  std::vector<fake::Request> seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/k%2F1/gifs/share/g%2F1?customer_id=c+1&q=+a%26b+");
  EXPECT_EQ(seen[0].header("Authorization"), nullptr);

  svc_.ClearRequests();
  svc_.Route("POST", "/api/v1/*", [](const fake::Request&) { return fake::Html(500); });
  r = Call("GifShared", R"(["k", "g", "", ""])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  JoinTasks();
  seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/k/gifs/share/g?customer_id=");
}

}  // namespace
}  // namespace orvy::shell::ops
