// The client over loopback against the fake service's batch endpoint, through the libcurl
// transport: what arrives on the wire, opened with the service's key, the faults of a
// service that resets, answers too much or never answers, and a real crash delivered at
// the next start.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/temp_dir.h"
#include "fake_service/analytics_routes.h"
#include "fake_service/answers.h"
#include "internal/qeltanalytics/crash_child.h"
#include "internal/qeltanalytics/diagnostics.h"
#include "internal/qeltanalytics/harness.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

// A client and a fake service joined over a real socket. The order of the members matters: the
// routes refer to the service and to the key inside the harness, so they are declared last and
// destroyed first.
struct Loopback {
  fake::FakeService service;
  std::unique_ptr<Harness> h;
  std::unique_ptr<fake::AnalyticsRoutes> routes;

  // The harness comes before the routes because they need its app id and key, while the harness
  // needs the port the service already listens on.
  explicit Loopback(bool start, const std::function<void(Config&)>& edit = {}) {
    h = std::make_unique<Harness>(edit, start, CurlTransport(), "127.0.0.1:" + std::to_string(service.port()));
    const testing::Recipient& key = h->service;
    routes = std::make_unique<fake::AnalyticsRoutes>(
        service, h->r->key.id,
        [&key](const std::string& field, const std::string& kind, const std::string& identity,
               const std::string& sealed) -> std::optional<std::string> {
          // Opens a sealed field with the harness's private key and hands it back as JSON text, so
          // the tests can compare plain values. Nullopt means the field did not open under that
          // field, kind and identity.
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
  // Close flushes what is queued, so the batches are complete when they are read below.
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
    // A request built around the recorded headers just to use its header lookup. libcurl adds
    // Accept by itself, and Expect for larger bodies, so their absence shows that the transport
    // suppresses them.
    fake::Request probe{"POST", "/", b.headers, "", 0};
    EXPECT_EQ(probe.header("Expect"), nullptr);
    EXPECT_EQ(probe.header("Authorization"), nullptr);
    EXPECT_EQ(probe.header("Accept"), nullptr);
    ASSERT_NE(probe.header("Content-Type"), nullptr);
    EXPECT_EQ(*probe.header("Content-Type"), "application/json");
    for (const std::string& item : b.items) items.push_back(Json::parse(item));
  }
  // One event, one log line and one error, in the order they were made, however many batches
  // carried them. NoSessions keeps session items out of this count.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["p"], Json({{"platform", "linux"}}));
  EXPECT_EQ(items[1]["x"], Json({{"from_kbps", 900}, {"limit", "uplink"}}));
  // The one dropped property is "bogus", which the plan does not list for share.cut.
  EXPECT_EQ(items[1]["pd"], 1);
  EXPECT_EQ(items[2]["t"]["type"], "std::runtime_error");
  // The home folder, with the user name in it, is cut down to "~" before the message leaves.
  EXPECT_EQ(items[2]["t"]["message"], "could not read ~/notes.txt");
  EXPECT_TRUE(items[2]["x"].is_object());
}

// The scripted answers are used in order: the first Tick meets the reset, the second the 70,000
// byte answer. The client is not started, so nothing is sent except by these Ticks.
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
  // Moves the harness's clock past the wait before the retry; without it the second Tick would
  // find nothing due.
  h.Advance(10s);
  h.Tick();
  EXPECT_TRUE(h.r->retry.empty());  // 202, its body read only in part
  std::vector<fake::AnalyticsRoutes::Batch> batches = lb.routes->Batches();
  ASSERT_EQ(batches.size(), 2u);
  // The resend keeps the batch's id, so a service that had taken the first copy could tell that it
  // is the same batch.
  EXPECT_EQ(batches[1].id, batches[0].id);
}

TEST(Loopback, AnAppIdOtherThanTheKeysIsRefused) {
  fake::FakeService service;
  Harness h({}, false, CurlTransport(), "127.0.0.1:" + std::to_string(service.port()));
  // The routes answer for another app id than the one in the client's key. The opener can return
  // nothing, since no batch gets as far as being opened.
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
  // Two slow answers for two attempts: the one under way when Close is called, and the one Close
  // makes itself.
  lb.routes->Script(fake::Delayed(60s, fake::Json(202, "{}")));
  lb.routes->Script(fake::Delayed(60s, fake::Json(202, "{}")));
  lb.h->client->Event("app_opened");
  // Waits until the first request has reached the service, so that Close finds it in flight rather
  // than still queued.
  ASSERT_TRUE(lb.routes->WaitForBatch(0));
  auto start = std::chrono::steady_clock::now();
  lb.h->client->Close();
  // Its last flush has 2 s: far less than the answer that never comes, however loaded the
  // machine.
  auto took = std::chrono::steady_clock::now() - start;
  // The bound is loose on purpose: well above the 2 s flush, yet far below the 60 s a Close that
  // waited for the answer would take.
  EXPECT_LT(took, 20s);
  std::cout << "Close took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  std::lock_guard lock(lb.h->r->mu);
  ASSERT_EQ(lb.h->r->retry.size(), 1u);  // filed as a transport error, twice
  EXPECT_EQ(lb.h->r->retry[0].tries, 2);
}


// The crash files of a folder.
std::vector<std::string> CrashFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("crash-")) out.push_back(name);
  }
  return out;
}

// A run with both switches on dies in the crash driver; the next start makes a "crash"
// report of its text, with the driver's function among the app's frames, and reports the
// session it left open as a crash. The waiting crash file goes once the service took the
// batch, and stays for the next start when it did not.
TEST(Loopback, ACrashReachesTheServiceAtTheNextStart) {
  // 202 takes the batch and 500 refuses it. Both rounds must send the same report; they differ in
  // what happens to the crash file afterwards.
  for (int status : {202, 500}) {
    SCOPED_TRACE(status);
    orvy::testing::TempDir tmp;
    const std::string dir = tmp.path().string();
    // What the crashed run left: the choice and its open session, and the capture's text.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the crash tool starts.
    std::ofstream(dir + "/state.json") << Json{{"Chosen", true}, {"Usage", true}, {"Diagnostics", true}, {"Version", 2},
                                              {"Day", ""}, {"Week", ""}, {"Month", ""}, {"First", ""},
                                              {"Rel", "0.9.6"}, {"Env", ""}, {"Start", 0}};
    // An open session that began a minute ago under release 0.9.6 and "production". The report
    // below must carry these two values, which belong to the run that died.
    std::ofstream(dir + "/session.json") << Json{{"Chosen", false}, {"Usage", false}, {"Diagnostics", false},
                                                {"Version", 0}, {"Day", ""}, {"Week", ""}, {"Month", ""},
                                                {"First", ""}, {"Rel", "0.9.6"}, {"Env", "production"},
                                                {"Start", now - 60}};
    int died = testing::RunCrashTool({"crash", "segv", dir});
    // The child has to die by a signal. A normal exit, even with an error code, would leave no
    // crash to report and make the checks below meaningless.
    ASSERT_TRUE(WIFSIGNALED(died)) << died;

    // Points the harness at the crashed run's folder and clears the consent set in the config, so
    // that the choice has to come from state.json. It is not started, which leaves time to replace
    // the arm hook first.
    Loopback lb(false, [&dir](Config& c) {
      c.dir = dir;
      c.consent.reset();
    });
    Harness& h = *lb.h;
    // The session file holds real time, so the harness's clock is moved to it as well.
    h.now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::string> armed;
    // Records the path instead of arming a capture in the test process itself.
    h.r->arm = [&armed](const std::string& path) -> Result<void> {
      armed.push_back(path);
      return Ok();
    };
    {
      std::lock_guard lock(h.r->mu);
      ASSERT_TRUE(h.r->decided);
      // Acts out the step from no consent to the stored one, which arms the capture and picks up
      // what the last run left. The state is shared, so it runs under the lock.
      Granted(*h.r, Consent{}, h.r->consent);
    }
    EXPECT_EQ(armed, std::vector<std::string>{dir + "/crash.txt"});
    // The old text now waits under a crash- name of its own, apart from the crash.txt that was
    // just armed for this run.
    ASSERT_EQ(CrashFiles(dir).size(), 1u);
    if (status != 202) lb.routes->Script(fake::Json(status, "{}"));
    h.Tick();

    std::vector<fake::AnalyticsRoutes::Batch> batches = lb.routes->Batches();
    ASSERT_EQ(batches.size(), 1u);
    std::optional<Json> crash, ended;
    for (const std::string& text : batches[0].items) {
      Json m = Json::parse(text);
      if (m["k"] == "crash") crash = m;
      // The new run may put a session start into the same batch; this keeps the item that ends the
      // old session.
      if (m["k"] == "session" && m["s"] != "start") ended = m;
    }
    ASSERT_TRUE(crash) << batches[0].items.size();
    EXPECT_EQ((*crash)["mech"], "fatal");
    EXPECT_EQ((*crash)["handled"], false);
    EXPECT_EQ((*crash)["rel"], "0.9.6");
    EXPECT_EQ((*crash)["env"], "production");
    // rfind with position 0 tests for a prefix: it gives 0 when the message starts with this text.
    // What follows the prefix is left open.
    EXPECT_EQ((*crash)["t"]["message"].get<std::string>().rfind("fatal signal 11 (SIGSEGV)", 0), 0u) << crash->dump();
    bool driver = false;
    for (const Json& f : (*crash)["x"]["frames"]) {
      // Searches within the symbol, since the name may come with more text around it, and accepts
      // it only in a frame marked as the app's own.
      if (f.value("in_app", false) && f.value("function", "").find("orvy::crashdriver::CrashSegv()") != std::string::npos) {
        driver = true;
      }
    }
    EXPECT_TRUE(driver) << (*crash)["x"].dump();
    ASSERT_TRUE(ended);
    // "ago" depends on how long the test took, so it is removed before the exact comparison.
    ended->erase("ago");
    EXPECT_EQ(*ended, Json({{"k", "session"}, {"s", "crash"}, {"rel", "0.9.6"}, {"env", "production"}}));

    EXPECT_EQ(CrashFiles(dir).size(), status == 202 ? 0u : 1u);
  }
}

TEST(Loopback, Shares) {
  Loopback lb(false);
  Shared shared{"hello", "", ParseNumbersKept(R"({"ratio": 1.50})"), false};
  // ShareOn sends at once and waits for the answer, so a share works here although the client was
  // not started.
  ShareResult taken = ShareOn(*lb.h->r, shared);
  ASSERT_TRUE(taken) << taken.error->text();
  std::optional<fake::AnalyticsRoutes::Batch> b = lb.routes->WaitForBatch(0);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->items.size(), 1u);
  Json item = Json::parse(b->items[0]);
  EXPECT_EQ(item["id"], taken.id);
  EXPECT_EQ(item["t"]["message"], "hello");
  // The number was written as 1.50 and kept in that form; once parsed it equals 1.5.
  EXPECT_EQ(item["x"]["data"]["ratio"], 1.5);

  // A 202 whose body lists item 0 as dropped. The share must fail with the code of the drop,
  // although the status alone says the batch was taken.
  lb.routes->Script(fake::Json(202, R"({"dropped": [{"i": 0, "code": "share_cap"}]})"));
  ShareResult capped = ShareOn(*lb.h->r, shared);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error->code, "share_cap");
  EXPECT_EQ(capped.error->status, 202);
}

TEST(Loopback, AShareToARefusedPort) {
  int port;
  {
    // Starts a service just to learn a free port. It is gone at the end of the scope, so a
    // connection to that port is refused.
    fake::FakeService closed;
    port = closed.port();
  }
  Harness h({}, false, CurlTransport(), "127.0.0.1:" + std::to_string(port));
  ShareResult res = ShareOn(*h.r, Shared{"hello", "", nullptr, false});
  ASSERT_FALSE(res);
  // No answer came, so there is neither a service code nor a status. The cause is kept inside and
  // found with unwrap.
  EXPECT_EQ(res.error->code, "");
  EXPECT_EQ(res.error->status, 0);
  ASSERT_TRUE(res.error->unwrap());
  EXPECT_TRUE(res.error->unwrap()->is(ErrorKind::network)) << res.error->text();

  ShareFn share = [&h](const Shared& s, CancelPtr c, std::chrono::steady_clock::time_point d) {
    return ShareOn(*h.r, s, std::move(c), d);
  };
  Result<std::string> bundle = ShareDiagnostics(share, Diagnostics{"", false, {{"log", {"a", "b"}}}}, "");
  ASSERT_FALSE(bundle);
  // ShareDiagnostics turns the network error into the short "offline".
  EXPECT_EQ(bundle.error().text(), "diagnostics: offline");
}

}  // namespace
}  // namespace orvy::qeltanalytics
