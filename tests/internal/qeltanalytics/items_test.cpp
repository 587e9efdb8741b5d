// Events, log lines, reports and breadcrumbs: what each producer queues, and what the
// sealed fields hold when the service opens them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/qeltanalytics/harness.h"
#include "internal/qeltanalytics/scrub.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

// A plan with one log key of every property type.
const char* kTypesPlan = R"({"qelt_analytics_plan": 1, "consent_version": 1,
  "routes": ["/api/users/{id}"],
  "logs": {"t.all": {"props": {
    "e": {"type": "enum", "values": ["ok", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                                     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"]},
    "b": {"type": "buckets", "bounds": [2, 5]},
    "n": {"type": "number"},
    "f": {"type": "bool"},
    "rel": {"type": "release"},
    "r": {"type": "route"},
    "odd": {"type": "colour"}}}}})";

// Returns the newest queue entry, which is this event only if it was kept. After a refused event
// the caller gets the item before it, or null when the queue is empty, so a test that expects
// refusals must start from an empty queue or compare queue sizes.
Json Event(Harness& h, const std::string& name, const Props& props) {
  std::lock_guard lock(h.r->mu);
  EventItem(*h.r, name, props, h.Now());
  return h.r->q.empty() ? Json() : h.r->q.back()->m;
}

// Unlike Event, this compares the queue's size before and after, so null means that this very line
// was not queued. A caller passes in `extra` properties that were dropped earlier, and they are
// counted in "pd".
Json Log(Harness& h, const std::string& key, const Props& props, int64_t extra = 0) {
  std::lock_guard lock(h.r->mu);
  size_t before = h.r->q.size();
  LogItem(*h.r, "warn", key, props, extra, h.Now());
  return h.r->q.size() == before ? Json() : h.r->q.back()->m;
}

// The kept properties of a log line as the service reads them.
Json Opened(Harness& h, const Json& item) {
  std::string x = item["x"];
  // An empty "x" means that no property was kept, so there is nothing to open and the result is an
  // empty object, not a failure.
  if (x.empty()) return Json::object();
  std::optional<Json> v = h.service.OpenValue(x, "log", "log", item["key"]);
  EXPECT_TRUE(v.has_value());
  return v.value_or(Json());
}

// Null, arrays and objects are left out of "p" without failing the event, while false is a value
// like the others and stays.
TEST(Items, OnlyScalarPropertiesAreSent) {
  Harness h;
  Json item = Event(h, "app_opened", {{"a", 1}, {"b", "x"}, {"c", nullptr}, {"d", Json::array({1})}, {"e", true},
                                      {"f", Json::object()}, {"g", -2.5}, {"h", false}});
  EXPECT_EQ(item["p"], Json({{"a", 1}, {"b", "x"}, {"e", true}, {"g", -2.5}, {"h", false}}));
  EXPECT_EQ(item["k"], "event");
  EXPECT_EQ(item["n"], "app_opened");
  // Without sampling an event stands for itself, so its weight is 1.
  EXPECT_EQ(item["c"], 1);
}

TEST(Items, SampledEventsCarryTheirWeight) {
  Harness h;
  h.r->sample = 0.25;
  int kept = 0;
  for (int i = 0; i < 1000; ++i) {
    // The draw runs through 0.00 to 0.99 ten times. An event is kept when the draw is below the
    // sample rate: 25 of each hundred values are below 0.25, and 0.25 itself is not, which gives
    // exactly 250.
    h.uniform = (i % 100) / 100.0;
    // The size has to be compared because Event returns the previous item when this one is sampled
    // away.
    size_t before = h.r->q.size();
    Json item = Event(h, "app_opened", {});
    if (h.r->q.size() > before) {
      ++kept;
      // The weight is one over the rate, 1 / 0.25 = 4, so that the sum of weights estimates the
      // true count.
      EXPECT_EQ(item["c"], 4);
    }
    if (h.r->q.size() > 500) h.r->q.clear();
  }
  EXPECT_EQ(kept, 250);

  // The weight would be 1,000,000 here and is capped at 100,000. A draw of 0 is below any positive
  // rate, so the event is certain to be kept.
  h.r->sample = 0.000001;
  h.uniform = 0;
  EXPECT_EQ(Event(h, "app_opened", {})["c"], 100000);
}

TEST(Items, ALogLineKeepsWhatThePlanAllows) {
  Harness h;
  // Two of the four properties fit the plan. The other two are dropped and counted in "pd", and
  // the line goes out with what is left.
  Json item = Log(h, "share.cut", {{"from_kbps", 900}, {"limit", "uplink"}, {"usage", "bogus"}, {"extra", 1}});
  EXPECT_EQ(item["k"], "log");
  EXPECT_EQ(item["lvl"], "warn");
  EXPECT_EQ(item["pd"], 2);
  EXPECT_EQ(Opened(h, item), Json({{"from_kbps", 900}, {"limit", "uplink"}}));
  EXPECT_TRUE(h.HasLine("qeltanalytics: log share.cut: 2 properties do not fit the plan and were dropped"));

  // A key the plan does not know is still queued, but none of its properties are, and the null one
  // counts as dropped too: "pd" is 3.
  Json unplanned = Log(h, "no.such.key", {{"a", 1}, {"b", "two"}, {"c", nullptr}});
  EXPECT_EQ(unplanned["x"], "");
  EXPECT_EQ(unplanned["pd"], 3);

  // "pd" is left out when nothing was dropped. The next call has no misfit either, so its 4 comes
  // from `extra` alone.
  Json fits = Log(h, "share.cut", {{"from_kbps", 900}});
  EXPECT_FALSE(fits.contains("pd"));
  Json counted = Log(h, "share.cut", {{"from_kbps", 900}}, 4);
  EXPECT_EQ(counted["pd"], 4);
  // The count is capped at 100,000, like the event weight.
  Json many = Log(h, "no.such.key", {}, 5'000'000);
  EXPECT_EQ(many["pd"], 100000);
}

TEST(Items, EachPropertyTypeTakesItsValues) {
  Harness h([](Config& c) { c.plan = kTypesPlan; });
  // Both strings are listed in the plan, so the pair tests the length limit alone: 64 characters
  // pass and 65 do not.
  std::string e64(64, 'x'), e65(65, 'x');
  struct Case {
    const char* name;
    Json value;
    Json sent;  // null: dropped
  };
  // Bounds 2 and 5 make the labels "<2", "2-4" and "5+", so 3 is sent as "2-4" and 7.5 as "5+". A
  // route is sent as its pattern, with ":id" in place of the number, and a path that matches no
  // pattern is dropped. Types are strict: true is not a number, 0 is not a bool, and a property
  // type the plan reader does not know takes no value.
  for (const Case& c : {
           Case{"e", "ok", "ok"},
           Case{"e", "other", nullptr},
           Case{"e", e64, e64},
           Case{"e", e65, nullptr},  // one of the values, but too long
           Case{"e", 1, nullptr},
           Case{"b", 1, "<2"},
           Case{"b", 3, "2-4"},
           Case{"b", 7.5, "5+"},
           Case{"b", "3", nullptr},
           Case{"n", 2.5, 2.5},
           Case{"n", true, nullptr},
           Case{"f", false, false},
           Case{"f", 0, nullptr},
           Case{"rel", "1.4.2+87.3f2a9c1", "1.4.2+87.3f2a9c1"},
           Case{"rel", "not a release", nullptr},
           Case{"rel", "", nullptr},
           Case{"r", "/api/users/42", "/api/users/:id"},
           Case{"r", "/elsewhere", nullptr},
           Case{"odd", "red", nullptr},
       }) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value.dump());
    Json item = Log(h, "t.all", {{c.name, c.value}});
    Json kept = Opened(h, item);
    // A dropped value must leave both traces, an empty "x" and a count of 1, and a kept one must
    // leave no count.
    if (c.sent.is_null()) {
      EXPECT_EQ(item["x"], "");
      EXPECT_EQ(item["pd"], 1);
    } else {
      EXPECT_EQ(kept, Json({{c.name, c.sent}}));
      EXPECT_FALSE(item.contains("pd"));
    }
  }
}

TEST(Items, ConsentAndCollectSwitches) {
  // The first consent switch governs events and the second log lines, so here the event is refused
  // and the log line passes.
  Harness usage_off([](Config& c) { c.consent = Consent{false, true}; });
  EXPECT_TRUE(Event(usage_off, "app_opened", {}).is_null());
  EXPECT_FALSE(Log(usage_off, "share.cut", {}).is_null());
  // The refused event still left its breadcrumb, before the log line's.
  ASSERT_EQ(usage_off.r->crumbs.size(), 2u);
  EXPECT_EQ(usage_off.r->crumbs[0].k, "event");
  EXPECT_EQ(usage_off.r->crumbs[1].lvl, "warn");

  Harness diag_off([](Config& c) { c.consent = Consent{true, false}; });
  EXPECT_FALSE(Event(diag_off, "app_opened", {}).is_null());
  EXPECT_TRUE(Log(diag_off, "share.cut", {}).is_null());
  // With the second switch off no breadcrumb is left either, not even by the event that was itself
  // sent.
  EXPECT_TRUE(diag_off.r->crumbs.empty());

  Harness hangs_off;  // the embedded plan collects no hangs
  // AddReport works on the record with its lock held by the caller, and Now() reads only an
  // atomic, so calling it under the lock cannot deadlock.
  std::lock_guard lock(hangs_off.r->mu);
  EXPECT_EQ(AddReport(*hangs_off.r, Report{.kind = "hang", .at = hangs_off.Now()}), nullptr);
  // A report marked as a test goes through although the plan does not collect its kind.
  EXPECT_NE(AddReport(*hangs_off.r, Report{.kind = "hang", .test = true, .at = hangs_off.Now()}), nullptr);
}

std::vector<Frame> Frames(int n) {
  std::vector<Frame> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(MakeFrame("orvy::shell::App::Step" + std::to_string(i) + "(int)", "/home/alice/src/app.cpp", i + 1));
  }
  return out;
}

struct OpenedReport {
  Json item, title, detail;
};

// Queues a report and opens its sealed parts. The kind and fingerprint are read back from the
// queued item because both are needed to open the title and the detail. The report is taken by
// value, so a test can change its own copy and send it again.
OpenedReport Report_(Harness& h, Report rep) {
  std::lock_guard lock(h.r->mu);
  EntryPtr e = AddReport(*h.r, std::move(rep));
  // A null entry means the report was refused, and then the three parts are all null.
  if (!e) return {};
  OpenedReport out{e->m, Json(), Json()};
  std::string kind = e->m["k"], fp = e->m["fp"];
  out.title = h.service.OpenValue(e->m["t"], "title", kind, fp).value_or(Json());
  // An empty "x" is a report without a detail, which leaves `detail` null.
  if (!e->m["x"].get<std::string>().empty()) out.detail = h.service.OpenValue(e->m["x"], "detail", kind, fp).value_or(Json());
  return out;
}

TEST(Items, AReportSealsItsTitleAndDetail) {
  Harness h;
  Report rep{.kind = "error", .lvl = "error", .mech = "handled", .typ = "std::runtime_error",
             .msg = "it broke", .raw = "mail alice@example.com", .handled = true, .frames = Frames(60), .at = h.Now()};
  // The client's own frame goes in front and is not in the app, so the culprit below must be
  // Step0, the first application frame, and not this one.
  rep.frames.insert(rep.frames.begin(), MakeFrame("orvy::qeltanalytics::Stack(int)", "", 0));
  OpenedReport o = Report_(h, rep);
  EXPECT_EQ(o.item["k"], "error");
  EXPECT_EQ(o.item["fpk"], "sym");
  EXPECT_EQ(o.item["mech"], "handled");
  EXPECT_EQ(o.item["handled"], true);
  EXPECT_EQ(o.item["fp"].get<std::string>().size(), 32u);
  EXPECT_EQ(o.title, Json({{"type", "std::runtime_error"}, {"message", "it broke"},
                           {"culprit", "orvy::shell::App::Step0(int)"}}));
  ASSERT_TRUE(o.detail.is_object());
  // 61 frames went in and the first 50 are kept.
  EXPECT_EQ(o.detail["frames"].size(), 50u);
  EXPECT_EQ(o.detail["frames"][1]["module"], "orvy::shell");
  EXPECT_EQ(o.detail["frames"][1]["in_app"], true);
  // "in_app" is written only when true, so its absence marks a foreign frame.
  EXPECT_FALSE(o.detail["frames"][0].contains("in_app"));
  EXPECT_EQ(o.detail["raw"], "mail <email>");
  EXPECT_TRUE(h.r->errored);

  // The fingerprint comes from the first five in-app frames: the sixth does not count, and
  // custom lines replace them.
  Report other = rep;
  // Index 0 is the client's frame, so the first five application frames are at 1 to 5. Index 6 is
  // the sixth and may change freely, while index 5 is the fifth and changes the fingerprint.
  other.frames[6].function = "orvy::shell::Else()";
  EXPECT_EQ(Report_(h, other).item["fp"], o.item["fp"]);
  other.frames[5].function = "orvy::shell::Else()";
  EXPECT_NE(Report_(h, other).item["fp"], o.item["fp"]);
  other.custom = {"one"};
  EXPECT_EQ(Report_(h, other).item["fpk"], "custom");
}

// Printable text that deflate cannot shrink much.
std::string Noise(size_t n, uint32_t seed) {
  // A linear congruential generator whose 32-bit arithmetic wraps by design, so the same seed
  // gives the same text on every run.
  std::string out;
  while (out.size() < n) {
    seed = seed * 1664525 + 1013904223;
    // The top byte is mapped to the printable range from 33 to 126: a top byte of 200 gives 33 +
    // 200 % 94 = 45, a hyphen. Quote and backslash are skipped, so JSON escaping does not change
    // the length.
    char c = char(33 + (seed >> 24) % 94);
    if (c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

TEST(Items, ADetailTooLargeShrinksInOrder) {
  Harness h;
  Event(h, "app_opened", {});  // a breadcrumb
  // The raw text goes first: 300 KiB of noise is dropped, and the 50 frames with about 15,000
  // bytes of file names stay, as does the breadcrumb.
  Report rep{.kind = "error", .typ = "T", .msg = "m", .raw = Noise(300 * 1024, 1), .frames = Frames(60), .at = h.Now()};
  for (Frame& f : rep.frames) f.file = Noise(300, uint32_t(f.line));
  OpenedReport o = Report_(h, rep);
  ASSERT_TRUE(o.detail.is_object());
  EXPECT_FALSE(o.detail.contains("raw"));
  EXPECT_EQ(o.detail["breadcrumbs"].size(), 1u);
  EXPECT_EQ(o.detail["frames"].size(), 50u);

  // Now 50 names of 2,000 bytes are too much even without the raw text, so the breadcrumbs go as
  // well and the frames are cut to 10, about 20,000 bytes.
  for (Frame& f : rep.frames) f.file = Noise(2000, uint32_t(f.line));
  o = Report_(h, rep);
  ASSERT_TRUE(o.detail.is_object());
  EXPECT_FALSE(o.detail.contains("breadcrumbs"));
  EXPECT_EQ(o.detail["frames"].size(), 10u);

  // Nothing fits: "x" is empty, the title still goes.
  for (Frame& f : rep.frames) f.file = Noise(10000, uint32_t(f.line));
  o = Report_(h, rep);
  EXPECT_TRUE(o.item["x"].get<std::string>().empty());
  EXPECT_EQ(o.title["type"], "T");

  // A crash may be larger: the raw text is cut to 64 KiB and stays.
  std::string words;
  while (words.size() < 300 * 1024) words += "crash at work ";
  // Repeated words compress well, unlike the noise above, so the sealed detail stays small even
  // with 65,536 bytes of raw text in it.
  Report crash{.kind = "crash", .typ = "T", .raw = words, .at = h.Now()};
  o = Report_(h, crash);
  EXPECT_EQ(o.detail["raw"].get<std::string>().size(), 64u * 1024);
}

TEST(Items, BreadcrumbsOfThisRunOnly) {
  Harness h;
  for (int i = 0; i < 25; ++i) {
    Event(h, "e" + std::to_string(i), {});
    h.Advance(1s);
  }
  // Only the newest 20 of 25 breadcrumbs are held, so e0 to e4 are gone and the oldest left is e5.
  ASSERT_EQ(h.r->crumbs.size(), 20u);
  OpenedReport o = Report_(h, Report{.kind = "error", .typ = "T", .at = h.Now()});
  Json crumbs = o.detail["breadcrumbs"];
  ASSERT_EQ(crumbs.size(), 20u);
  // The clock stands at 25 seconds after the last step. e5 was left at second 5, so it is 20
  // seconds old, and e24 is 1 second old.
  EXPECT_EQ(crumbs[0], Json({{"ago", 20}, {"k", "event"}, {"n", "e5"}, {"lvl", ""}}));
  EXPECT_EQ(crumbs[19]["ago"], 1);

  // The report brings its own release and a time an hour back, so it describes another run: it
  // keeps that release and takes none of the breadcrumbs left above.
  OpenedReport last_run = Report_(h, Report{.kind = "crash", .typ = "T", .rel = "0.9.5", .env = "production",
                                            .at = h.Now() - 1h});
  EXPECT_TRUE(last_run.detail["breadcrumbs"].empty());
  EXPECT_EQ(last_run.item["rel"], "0.9.5");
}

struct Outer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(Items, ErrorNamesTheDynamicTypeAndUnwrapsPlainWrappers) {
  Harness h;
  // The name comes from the object's dynamic type, so a derived class is not reported as
  // std::runtime_error.
  EXPECT_EQ(Describe(Outer("x")).first, "orvy::qeltanalytics::(anonymous namespace)::Outer");
  try {
    try {
      throw std::out_of_range("deep");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("while loading"));
    }
  } catch (const std::exception& e) {
    // The type is that of the innermost exception, because the object thrown by throw_with_nested
    // has a library-made type that says nothing. The message is still the wrapper's.
    EXPECT_EQ(Describe(e), std::make_pair(std::string("std::out_of_range"), std::string("while loading")));
  }
}

// Every item of the posted envelopes.
std::vector<Json> PostedItems(Harness& h) {
  std::vector<Json> out;
  for (const Json& env : h.http->Posts()) {
    for (const Json& item : env["items"]) out.push_back(item);
  }
  return out;
}

Json Title(Harness& h, const Json& item) {
  return h.service.OpenValue(item["t"], "title", item["k"], item["fp"]).value_or(Json());
}

TEST(Items, ClientErrorQueuesAHandledReport) {
  Harness h({}, true);
  // A started client opens a session, which would add to the three items counted below.
  h.NoSessions();
  h.client->Error(orvy::Error("network down", ErrorKind::network).wrap("voice"));
  // The callback edits the report before it is queued, here replacing the stack in the fingerprint
  // with a custom line.
  h.client->Error(std::out_of_range("index 7 for alice@example.com"), {[](Report& rep) { rep.custom = {"mine"}; }});
  h.client->Error(std::out_of_range("index 8"));
  // Closing sends what is still queued, so the posts can be read without waiting for the
  // background task. The harness closes the client again when it is destroyed.
  h.client->Close();
  std::vector<Json> items = PostedItems(h);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["mech"], "handled");
  EXPECT_EQ(items[0]["handled"], true);
  EXPECT_EQ(Title(h, items[0])["type"], "orvy::Error<network>");
  EXPECT_EQ(Title(h, items[0])["message"], "voice: network down");
  EXPECT_EQ(Title(h, items[1])["type"], "std::out_of_range");
  EXPECT_EQ(Title(h, items[1])["message"], "index 7 for <email>");
  EXPECT_EQ(items[1]["fpk"], "custom");
  // One kind of error, one fingerprint, whatever its message.
  EXPECT_NE(items[1]["fp"], items[2]["fp"]);
  Json detail = h.service.OpenValue(items[2]["x"], "detail", "error", items[2]["fp"]).value_or(Json());
  // The caller passed no frames, so these were captured by Error itself.
  EXPECT_FALSE(detail["frames"].empty());
}

TEST(Items, RecoverReportsDeliversAndRethrows) {
  Harness h({}, true);
  h.NoSessions();
  EXPECT_THROW(
      {
        try {
          throw std::logic_error("bad state 42");
        } catch (...) {
          // This has to run inside the handler, since current_exception is null outside of one.
          // Recover throws the same exception on, which the outer check catches.
          h.client->Recover(std::current_exception());
        }
      },
      std::logic_error);
  // Delivered before the rethrow, without waiting for a tick.
  std::vector<Json> items = PostedItems(h);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["mech"], "recover");
  EXPECT_EQ(items[0]["handled"], false);
  // The expectation goes through Normalize as well, so it pins the "panic: " prefix and the use of
  // Normalize, not the exact text that Normalize produces.
  EXPECT_EQ(Title(h, items[0])["type"], Normalize("panic: bad state 42"));

  bool ran = false;
  // Joining the returned thread makes its write to the plain bool visible before the check.
  h.client->Go([&ran] { ran = true; }).join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvy::qeltanalytics
