// The queue and its delivery on the test's clock and a scripted transport: when a flush is
// due, how batches are cut, what each answer does, and Close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/qeltanalytics/harness.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using testing::ScriptedTransport;
using namespace std::chrono_literals;

// Drives the recorder's queue by hand and checks what leaves it. Put adds an item at the test's
// clock and hands back its entry, or null when the item is refused. Tick then posts what is due,
// and the scripted transport uses up its pushed answers in order and accepts a post that has none
// left. The tests read the posts, the retry list and the log lines. Answers must be pushed before
// the Tick that meets them. The test's clock moves by Advance or by setting now_ns, while Hang and
// the Close tests run against real time.
EntryPtr Put(Harness& h, Json m, bool test = false) {
  std::lock_guard lock(h.r->mu);
  return Enqueue(*h.r, std::move(m), h.Now(), test);
}
Json Ev(const std::string& name = "app_opened") { return {{"k", "event"}, {"n", name}, {"p", Json::object()}, {"c", 1}}; }
Json Err(size_t pad = 0) { return {{"k", "error"}, {"pad", std::string(pad, 'x')}}; }

std::vector<size_t> Sizes(const std::vector<Batch>& batches) {
  std::vector<size_t> out;
  for (const Batch& b : batches) out.push_back(b.items.size());
  return out;
}

// Cuts the queue without posting, so the batch rules can be checked apart from the flush timing.
// The mutex is held because Cut works on the shared queue.
std::vector<Batch> CutNow(Harness& h) {
  std::lock_guard lock(h.r->mu);
  return Cut(*h.r, h.r->q);
}

TEST(Queue, TheFirstItemGoesAtTheNextTickWithItsEnvelope) {
  Harness h;
  Put(h, Ev());
  h.Advance(3s);
  h.Tick();
  std::vector<Json> posts = h.http->Posts();
  ASSERT_EQ(posts.size(), 1u);
  const Json& env = posts[0];
  EXPECT_EQ(env["v"], 1);
  EXPECT_EQ(env["id"].get<std::string>().size(), 22u);
  EXPECT_EQ(env["sdk"], "cpp/1.1.1");
  EXPECT_EQ(env["app"], Json({{"release", "0.9.6"}}));
  EXPECT_EQ(env["dev"]["os"], "linux");
  // The age is worked out when the envelope is built: the item was put 3 s before this post.
  EXPECT_EQ(env["items"][0]["ago"], 3);

  // The next one waits for 15 s, 50 entries or a report.
  Put(h, Ev());
  // The last post was at 3 s, so 17 s is one second short of the 15 s wait and 18 s meets it.
  h.Advance(14s);
  h.Tick();
  EXPECT_EQ(h.http->Posts().size(), 1u);
  h.Advance(1s);
  h.Tick();
  EXPECT_EQ(h.http->Posts().size(), 2u);
  // The report comes at the same moment as the previous post, at 18 s, and goes at 19 s: a report
  // cuts the 15 s wait short but does not go in the same instant.
  Put(h, Err());
  h.Tick();
  EXPECT_EQ(h.http->Posts().size(), 2u);
  h.Advance(1s);
  h.Tick();
  EXPECT_EQ(h.http->Posts().size(), 3u);
  // No time passes before this Tick, so the count of 50 makes the flush due by itself, without the
  // second a report had to wait.
  for (int i = 0; i < 50; ++i) Put(h, Ev());
  h.Tick();
  EXPECT_EQ(h.http->Posts().size(), 4u);
}

TEST(Queue, BatchesAreCutByTheirRules) {
  struct Case {
    const char* name;
    std::vector<Json> items;
    std::vector<size_t> sizes;
  };
  std::vector<Json> events(201, Ev()), reports(21, Err()), logs(101, Json{{"k", "log"}, {"key", "a"}});
  // Eight of these come to a little over 480,000 bytes, under the 491,520 of 480 KiB; a ninth
  // would pass it.
  std::vector<Json> large(10, Json{{"k", "event"}, {"pad", std::string(60'000, 'x')}});
  Json start = {{"k", "session"}, {"s", "start"}}, end = {{"k", "session"}, {"s", "end"}};
  // A batch holds at most one session start, while an end cuts nothing: start, event and end stay
  // together as 3, then each further start opens its own batch. The two events around an oversized
  // report are not joined, so the items keep their order.
  for (const Case& c : {
           Case{"201 events", events, {200, 1}},
           Case{"21 reports", reports, {20, 1}},
           Case{"101 log lines", logs, {100, 1}},
           Case{"a report over 64 KiB goes alone", {Ev(), Err(70'000), Ev()}, {1, 1, 1}},
           Case{"a small report joins", {Ev(), Err(60'000), Ev()}, {3}},
           Case{"480 KiB", large, {8, 2}},
           Case{"session starts", {start, Ev(), end, start, start}, {3, 1, 1}},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const Json& m : c.items) Put(h, m);
    std::vector<Batch> batches = CutNow(h);
    EXPECT_EQ(Sizes(batches), c.sizes);
    for (size_t i = 1; i < batches.size(); ++i) EXPECT_NE(batches[i].id, batches[0].id);
  }
}

// The waits between the six tries of a batch that always meets 500.
std::vector<std::chrono::nanoseconds> Waits(double uniform) {
  Harness h;
  // Pins the random part of each wait, so the waits can be compared as exact numbers.
  h.uniform = uniform;
  for (int i = 0; i < 6; ++i) h.http->Push(ScriptedTransport::Status(500));
  Put(h, Ev());
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 6; ++i) {
    h.Tick();
    std::lock_guard lock(h.r->mu);
    // The sixth failure ends the batch and empties the list, so six tries give five waits.
    if (h.r->retry.empty()) break;
    auto next = h.r->retry[0].next;
    waits.push_back(next - h.Now());
    // Jumps to the exact due time, so a retry must be sent when its moment is reached, not only
    // after it.
    h.now_ns = next.time_since_epoch().count();
  }
  std::vector<Json> posts = h.http->Posts();
  EXPECT_EQ(posts.size(), 6u);
  // A retry keeps the id of the first try, unlike the halves of a split batch, which get new ones.
  for (const Json& p : posts) EXPECT_EQ(p["id"], posts[0]["id"]);
  EXPECT_TRUE(h.HasLine("qeltanalytics: a batch was dropped after 6 tries: <nil>"));
  return waits;
}

TEST(Queue, FailuresBackOffAndEndAfterSixTries) {
  // The base wait starts at 4 s and doubles, and the draw adds up to half of it: a draw of 0 gives
  // 4 s, one near 1 gives just under 6 s.
  EXPECT_EQ(Waits(0), (std::vector<std::chrono::nanoseconds>{4s, 8s, 16s, 32s, 64s}));
  std::vector<std::chrono::nanoseconds> near_one = Waits(0.9999);
  std::vector<std::chrono::seconds> upper{6s, 12s, 24s, 48s, 96s};
  ASSERT_EQ(near_one.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_LT(near_one[i], upper[i]);
    // The longest wait falls short of its bound by 64 s * 0.5 * 0.0001, or 3.2 ms, so 10 ms covers
    // all five.
    EXPECT_GT(near_one[i], upper[i] - 10ms);
  }
}

TEST(Queue, RetryAfterInWholeSeconds) {
  struct Case {
    std::string value;
    std::chrono::nanoseconds wait;
  };
  // Only the plain whole number is used. A date, a fraction or a negative value falls back to the
  // normal first wait, which for a draw of 0.5 is 4 s plus 1 s.
  for (const Case& c : {Case{"7", 7s}, Case{"Wed, 21 Oct 2026 07:28:00 GMT", 5s}, Case{"1.5", 5s}, Case{"-3", 5s}}) {
    SCOPED_TRACE(c.value);
    Harness h;
    h.uniform = 0.5;
    h.http->Push(ScriptedTransport::Status(429, "{}", {{"retry-after", c.value}}));
    Put(h, Ev());
    h.Tick();
    std::lock_guard lock(h.r->mu);
    ASSERT_EQ(h.r->retry.size(), 1u);
    EXPECT_EQ(h.r->retry[0].next - h.Now(), c.wait);
  }
}

TEST(Queue, AnEarly401RetriesOnceAtTheSameMoment) {
  Harness h;
  h.http->Push(ScriptedTransport::Status(401));
  h.http->Push(ScriptedTransport::Status(401));
  Put(h, Ev());
  h.Advance(10s);
  h.Tick();
  // The 401 came at 10 s, so 24 s is too early and 25 s is the retry, a fixed 15 s later. The
  // second 401 also falls within the first 30 s, yet it stops delivery, because the batch has had
  // its one retry.
  h.Advance(14s);
  h.Tick();
  EXPECT_EQ(h.http->Posts().size(), 1u);
  h.Advance(1s);
  h.Tick();
  std::vector<Json> posts = h.http->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["id"], posts[0]["id"]);
  EXPECT_TRUE(h.HasLine("qeltanalytics: stopped until the next launch: ingest answered 401 -"));
  // Being stopped refuses test items as well, and nothing is left waiting in the queue or the
  // retry list.
  EXPECT_EQ(Put(h, Ev(), true), nullptr);
  EXPECT_TRUE(h.r->q.empty() && h.r->retry.empty());
}

TEST(Queue, AnswersThatStopDelivery) {
  struct Case {
    int status;
    std::string body;
    std::chrono::seconds after;
  };
  // A 403 is temporary only when its until can be read and its code allows it. ORIGIN_NOT_ALLOWED
  // stops delivery for good despite a valid date, and so does an until that does not parse or a
  // body that is no JSON.
  for (const Case& c : {
           Case{401, "{}", 30s},  // past the first 30 s
           Case{404, "{}", 0s},
           Case{403, R"({"error": {"code": "ORIGIN_NOT_ALLOWED", "details": {"until": "2030-01-01T00:00:00Z"}}})", 0s},
           Case{403, R"({"error": {"code": "X", "details": {"until": "tomorrow"}}})", 0s},
           Case{403, "no json", 0s},
       }) {
    SCOPED_TRACE(c.body);
    Harness h;
    h.http->Push(ScriptedTransport::Status(c.status, c.body));
    h.Advance(c.after);
    Put(h, Ev());
    Put(h, Ev());
    h.Tick();
    EXPECT_TRUE(h.r->stopped);
    EXPECT_EQ(Put(h, Ev()), nullptr);
  }
}

TEST(Queue, A403WithUntilRefusesEverythingUntilThen) {
  Harness h;
  h.http->Push(ScriptedTransport::Status(
      403, R"({"error": {"code": "QUOTA", "details": {"until": "2027-01-15T09:00:00.250+00:00"}}})"));
  Put(h, Ev());
  h.Tick();
  EXPECT_TRUE(h.HasLine("qeltanalytics: stopped until 2027-01-15T09:00:00Z: ingest answered 403 QUOTA"));
  // A stop with an end time is kept apart from the lasting stopped flag, so entries are accepted
  // again without a new launch.
  EXPECT_FALSE(h.r->stopped);
  // At 09:00:00 items are still refused and 250 ms later they are taken: the fraction counts,
  // although the log line shows whole seconds.
  h.Advance(1h);
  EXPECT_EQ(Put(h, Ev(), true), nullptr);  // test items too
  h.Advance(250ms);
  EXPECT_NE(Put(h, Ev()), nullptr);
}

TEST(Queue, A413SplitsOnceThenDrops) {
  Harness h;
  h.http->Push(ScriptedTransport::Status(413));
  h.http->Push(ScriptedTransport::Status(413));
  for (int i = 0; i < 5; ++i) Put(h, Ev("e" + std::to_string(i)));
  h.Tick();
  {
    std::lock_guard lock(h.r->mu);
    // Five items split into the first 2 and the last 3. Both halves carry the split mark, which
    // makes another 413 final for them.
    ASSERT_EQ(Sizes(h.r->retry), (std::vector<size_t>{2, 3}));
    EXPECT_TRUE(h.r->retry[0].split && h.r->retry[1].split);
  }
  // The halves are due at once, so this Tick posts both without the clock moving.
  h.Tick();
  std::vector<Json> posts = h.http->Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[1]["id"], posts[0]["id"]);
  EXPECT_NE(posts[2]["id"], posts[1]["id"]);
  EXPECT_EQ(posts[1]["items"][1]["n"], "e1");
  EXPECT_EQ(posts[2]["items"][0]["n"], "e2");
  // The first half met the second 413 and went; the second was taken.
  EXPECT_TRUE(h.HasLine("qeltanalytics: a batch was dropped: ingest answered 413 -"));
  EXPECT_TRUE(h.r->retry.empty());

  // A batch of one item cannot be halved, so its first 413 already drops it.
  Harness one;
  one.http->Push(ScriptedTransport::Status(413));
  Put(one, Ev());
  one.Tick();
  EXPECT_TRUE(one.r->retry.empty());
}

TEST(Queue, A202SetsPausesAndTheSampleRate) {
  Harness h;
  h.http->Push(ScriptedTransport::Status(
      202, R"({"config": {"paused": {"logs": "2027-01-15T09:00:00Z", "usage": "never"}, "sample": 0.25}})"));
  Put(h, Ev());
  h.Tick();
  EXPECT_EQ(h.r->sample, 0.25);
  EXPECT_EQ(Put(h, {{"k", "log"}, {"key", "share.cut"}}), nullptr);
  // A pause holds for test items too. The unreadable "never" sets no pause, so the event below is
  // still accepted.
  EXPECT_EQ(Put(h, {{"k", "log"}, {"key", "share.cut"}}, true), nullptr);
  EXPECT_NE(Put(h, Ev()), nullptr);
  EXPECT_NE(Put(h, Err()), nullptr);

  // Zero, a number above 1 and a string are not taken as a rate, and the last good one stays.
  for (const char* sample : {"0", "1.5", "\"0.5\""}) {
    h.http->Push(ScriptedTransport::Status(202, std::string(R"({"config": {"sample": )") + sample + "}}"));
    h.Advance(20s);
    h.Tick();
    EXPECT_EQ(h.r->sample, 0.25) << sample;
    // Gives the next round something to post; without it the next answer would not be fetched.
    Put(h, Ev());
  }
  // Only a minute has passed, far short of the pause's end. The later configs named no pauses, and
  // that lifted the old one.
  EXPECT_NE(Put(h, {{"k", "log"}, {"key", "share.cut"}}), nullptr);
}

TEST(Queue, DroppedItemsAreToldWithTheirHelp) {
  Harness h;
  h.http->Push(ScriptedTransport::Status(
      202, R"({"dropped": [{"i": 0.7, "code": "unplanned_event"}, {"i": 1, "code": "unplanned_log_key"},
                           {"i": 2, "code": "what"}, {"i": 3, "code": "stale"}, {"i": -1, "code": "stale"}, {"code": "x"}]})"));
  Put(h, Ev("app_opend"));
  Put(h, {{"k", "log"}, {"key", "share.cutt"}, {"lvl", "warn"}});
  Put(h, Ev());
  h.Tick();
  std::vector<std::string> lines = h.Lines();
  // Six entries give three lines: 0.7 is cut down to item 0, while index 3 of a three-item batch,
  // -1 and a missing index are skipped. An unknown code is still told, with empty help.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "qeltanalytics: item 0 (event) was dropped: unplanned_event: " + HelpText("unplanned_event", "app_opend"));
  EXPECT_NE(lines[0].find("app_opend is not in \"qelt-analytics.json\""), std::string::npos);
  EXPECT_EQ(lines[1], "qeltanalytics: item 1 (log) was dropped: unplanned_log_key: share.cutt is not under logs in the plan.");
  EXPECT_EQ(lines[2], "qeltanalytics: item 2 (event) was dropped: what: ");
}

TEST(Queue, AnAnswerOver64KiBReadsAsEmpty) {
  Harness h;
  std::string big = R"({"config": {"sample": 0.5}, "pad": ")" + std::string(70'000, 'x') + "\"}";
  h.http->Push(ScriptedTransport::Status(202, big));
  Put(h, Ev());
  h.Tick();
  // The config inside the oversized body is not applied, so the rate keeps its starting value of
  // 1.
  EXPECT_EQ(h.r->sample, 1.0);
}

TEST(Queue, FinishedBatchesDeleteTheirCrashFiles) {
  namespace fs = std::filesystem;
  // Accepted, refused and redirected batches are finished and their file goes. A 500 leaves the
  // batch waiting for a retry, so the file must stay.
  for (int status : {202, 400, 302, 500}) {
    SCOPED_TRACE(status);
    Harness h;
    fs::path file = fs::path(::testing::TempDir()) / ("qelt-crash-" + std::to_string(status));
    std::ofstream(file) << "crash";
    h.http->Push(ScriptedTransport::Status(status));
    EntryPtr e = Put(h, {{"k", "crash"}});
    // The returned entry is the one in the queue, so a file set after Put is still seen when the
    // batch ends.
    e->file = file.string();
    h.Tick();
    EXPECT_EQ(fs::exists(file), status == 500);
    fs::remove(file);
  }
}

TEST(Queue, TheBacklogGivesWayByPriority) {
  Harness h;
  // The queue is now full, so the report pushes out e0, the oldest event, and e1 becomes the
  // front.
  for (int i = 0; i < 1000; ++i) Put(h, Ev("e" + std::to_string(i)));
  EntryPtr report = Put(h, Err());
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(h.r->q.size(), 1000u);
  EXPECT_EQ(h.r->q.front()->m["n"], "e1");
  EXPECT_EQ(h.r->q.back(), report);

  // Retry batches count first: their oldest event goes before the queue's.
  Harness r;
  r.http->Push(ScriptedTransport::Status(500));
  Put(r, Ev("retried"));
  r.Tick();
  for (int i = 0; i < 1000; ++i) Put(r, Ev("e" + std::to_string(i)));
  // The bound of 1000 counts both lists together. The emptied batch itself stays in the retry
  // list, so code that walks the list must expect a batch without items.
  EXPECT_TRUE(r.r->retry[0].items.empty());
  EXPECT_EQ(r.r->q.front()->m["n"], "e0");

  // A new entry of the lowest priority is the one to go, and is still returned.
  Harness full;
  for (int i = 0; i < 1000; ++i) Put(full, Err());
  EntryPtr event = Put(full, Ev());
  // A non-null result therefore does not prove that the entry is still queued.
  EXPECT_NE(event, nullptr);
  EXPECT_EQ(full.r->q.size(), 1000u);
  EXPECT_NE(full.r->q.back(), event);

  // 1 MiB of item JSON is the other bound.
  Harness bytes;
  for (int i = 0; i < 20; ++i) Put(bytes, Err(60'000));
  EXPECT_LE(bytes.r->q_bytes, 1'048'576u);
  // 17 reports of just over 60,000 bytes fit in 1,048,576; 18 would need more than 1,080,000.
  EXPECT_EQ(bytes.r->q.size(), 17u);
}

TEST(Queue, ItemsWhoseConsentWentAreNotSent) {
  Harness h;
  Put(h, Ev());
  Put(h, {{"k", "log"}, {"key", "k"}}, true);
  // Consent is withdrawn after both items were accepted, so it has to be checked again at sending.
  // When no item is left, no empty envelope is posted.
  h.r->consent.usage = false;
  h.Tick();
  std::vector<Json> posts = h.http->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["items"].size(), 1u);
  EXPECT_EQ(posts[0]["items"][0]["k"], "log");

  Harness none;
  Put(none, Ev());
  none.r->consent.usage = false;
  none.Tick();
  EXPECT_TRUE(none.http->Posts().empty());
}

TEST(Queue, OnlyTheSixKindsAreQueued) {
  Harness h;
  EXPECT_EQ(Put(h, {{"k", "share"}}, true), nullptr);
  EXPECT_EQ(Put(h, {{"n", "x"}}, true), nullptr);
  // Test items pass the plan's choice of kinds but not the check of the kind itself, as the two
  // refusals above show.
  EXPECT_NE(Put(h, {{"k", "hang"}}, true), nullptr);
  EXPECT_EQ(Put(h, {{"k", "hang"}}), nullptr);  // the plan does not collect hangs
}

TEST(Queue, Rfc3339) {
  EXPECT_EQ(ParseRfc3339("2027-01-15T08:00:00Z"), Time(std::chrono::seconds(1'800'000'000)));
  // 10:00:00.5 at two hours ahead of UTC is 08:00:00.5 UTC, half a second after the first value.
  EXPECT_EQ(ParseRfc3339("2027-01-15T10:00:00.5+02:00"), Time(std::chrono::seconds(1'800'000'000) + 500ms));
  for (const char* bad : {"", "2027-01-15", "2027-02-30T00:00:00Z", "2027-01-15T08:00:00", "2027-01-15T08:00:00.Z",
                          "2027-01-15 08:00:00Z", "2027-01-15T24:00:00Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

// A transport that never answers: it ends only when canceled or past its deadline.
Result<HttpAnswer> Hang(const HttpPost& post) {
  // The deadline is on the real steady clock, so advancing the test's clock does not end this
  // loop. Without a cancel signal only the deadline does.
  while (!(post.cancel && post.cancel->canceled()) && std::chrono::steady_clock::now() < post.deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return Error("canceled", ErrorKind::canceled);
}

TEST(Queue, CloseCancelsAPostAndMakesOneLastTry) {
  Harness h({}, true);
  h.NoSessions();
  // Atomic because the transport sets it from another thread while this one waits. Close must not
  // be called before the first POST is under way, or there would be nothing to cancel.
  std::atomic<bool> posting{false};
  h.http->Push([&posting](const HttpPost& post) {
    posting = true;
    return Hang(post);
  });
  h.http->Push(Hang);
  h.client->Event("app_opened");
  auto wait_until = std::chrono::steady_clock::now() + 10s;
  while (!posting && std::chrono::steady_clock::now() < wait_until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(posting);
  auto start = std::chrono::steady_clock::now();
  h.client->Close();
  auto took = std::chrono::steady_clock::now() - start;
  // The last try has 2 s; a bound no loaded machine reaches still tells it from the hang.
  EXPECT_LT(took, 20s);
  EXPECT_EQ(h.http->Posts().size(), 2u);
  std::lock_guard lock(h.r->mu);
  // The last try fails as well, and Close leaves the batch in the retry list rather than dropping
  // it.
  ASSERT_EQ(h.r->retry.size(), 1u);
  EXPECT_EQ(h.r->retry[0].tries, 2);  // the canceled POST counted
  EXPECT_TRUE(h.r->done);
}

TEST(Queue, CloseDeliversWhatIsQueuedAndRefusesAfter) {
  Harness h({}, true);
  h.NoSessions();
  h.client->Event("app_opened");
  h.client->Log(3, "share.cut", {{"from_kbps", 5}});
  h.client->Close();
  // The two items may travel in one post or in two, depending on when the first is picked up, so
  // items are counted instead of posts.
  size_t items = 0;
  for (const Json& p : h.http->Posts()) items += p["items"].size();
  EXPECT_EQ(items, 2u);
  h.client->Event("app_opened");
  h.client->Close();
  EXPECT_TRUE(h.r->q.empty());
}

TEST(Queue, FlushDeliversNowAndTellsACanceledContext) {
  Harness h({}, false);
  Put(h, Ev());
  FlushQueue(*h.r, CancelSignal::Make(), 1s, false);
  EXPECT_EQ(h.http->Posts().size(), 1u);
  CancelPtr canceled = CancelSignal::Make();
  canceled->Cancel();
  Put(h, Ev());
  FlushQueue(*h.r, canceled, 1s, false);
  EXPECT_EQ(h.http->Posts().size(), 1u);
  // With the signal already canceled nothing is posted, and the entry stays queued instead of
  // being lost.
  EXPECT_EQ(h.r->q.size(), 1u);
}

}  // namespace
}  // namespace orvy::qeltanalytics
