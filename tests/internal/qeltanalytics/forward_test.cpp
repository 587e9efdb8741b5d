// The page's items: which are taken and as what, the cleaned and sealed report, and the
// test items.
#include <gtest/gtest.h>

#include "common/text.h"
#include "internal/qeltanalytics/harness.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

// JSON text goes into ForwardItems on a fresh Harness, and the tests look at the returned status,
// the queue and the logged lines. Text of the wrong shape fails the whole call, while an item that
// breaks a field rule is dropped alone with a line and the call still succeeds. Sealed fields are
// opened with the harness's service, using the kind and the fingerprint or key found on the queued
// item.
constexpr const char* kDropLine = "a forwarded \"%s\" item was dropped: only events, log lines and reports whose "
                                  "fields fit the protocol are taken";

// Formats the expected line from the item's kind, so a change to the logged wording has to be made
// in kDropLine as well.
std::string DropLine(const std::string& kind) {
  return "qeltanalytics: " + std::string(Sprintf(kDropLine, kind.c_str()));
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Starts from a report that is accepted as it stands, so a case shows the effect of its edits
// alone. An edit replaces the whole top-level value: a new "title" with just a message also loses
// its "type". Null erases the key, so it cannot be used to send a null value.
Json Report(const Json& edits = Json::object()) {
  Json item = {{"k", "error"},
               {"lvl", "error"},
               {"handled", false},
               {"mech", "onerror"},
               {"fpk", "sym"},
               {"title", {{"type", "TypeError"}, {"message", "x is undefined"}}},
               {"detail", {{"message", "x is undefined"}}},
               {"fpi", {{"type", "TypeError"}, {"frames", {"app.js|render", "app.js|main"}}}}};
  for (const auto& [k, v] : edits.items()) {
    if (v.is_null()) {
      item.erase(k);
    } else {
      item[k] = v;
    }
  }
  return item;
}

TEST(Forward, TheItemTable) {
  struct Case {
    const char* name;
    Json item;
    bool taken;
  };
  // Rows sit on both sides of the limits: a name of 1 + 39 = 40 characters is taken and one of 41
  // is not; a count may be absent or 1, but not 0, 1.5 or 100001. Logs spell the level "warn"
  // while reports spell it "warning". "qelt_ping" is refused although its form is valid, and a
  // crash needs neither "lvl" nor "handled".
  const Case cases[] = {
      {"event ab", {{"k", "event"}, {"n", "ab"}}, true},
      {"event qelt_ping", {{"k", "event"}, {"n", "qelt_ping"}}, false},
      {"event of 40", {{"k", "event"}, {"n", "a" + std::string(39, 'b')}}, true},
      {"event of 41", {{"k", "event"}, {"n", "a" + std::string(40, 'b')}}, false},
      {"event upper", {{"k", "event"}, {"n", "Opened"}}, false},
      {"log warn", {{"k", "log"}, {"lvl", "warn"}, {"key", "share.cut"}}, true},
      {"log warning", {{"k", "log"}, {"lvl", "warning"}, {"key", "share.cut"}}, false},
      {"log bad key", {{"k", "log"}, {"lvl", "info"}, {"key", "Share"}}, false},
      {"report warning", Report({{"lvl", "warning"}}), true},
      {"report without c", Report(), true},
      {"report c 1", Report({{"c", 1}}), true},
      {"report c 0", Report({{"c", 0}}), false},
      {"report c 1.5", Report({{"c", 1.5}}), false},
      {"report c 100001", Report({{"c", 100001}}), false},
      {"report bad mech", Report({{"mech", "oops"}}), false},
      {"report without lvl", Report({{"lvl", nullptr}}), false},
      {"report frames not texts", Report({{"fpi", {{"type", "T"}, {"frames", {1}}}}}), false},
      {"report title text", Report({{"title", "x"}}), false},
      {"crash", Report({{"k", "crash"}, {"lvl", nullptr}, {"handled", nullptr}}), true},
      {"unknown kind", {{"k", "bogus"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The call succeeds for refused items too; refusal shows only in the queue and the log.
    ASSERT_TRUE(ForwardItems(*h.r, Json::array({c.item}).dump()));
    std::vector<Json> q = h.Queued();
    EXPECT_EQ(q.size(), c.taken ? 1u : 0u);
    // Compared both ways: a refused item must log its line and a taken one must not.
    EXPECT_EQ(h.HasLine(DropLine(c.item.value("k", ""))), !c.taken) << ::testing::PrintToString(h.Lines());
  }
}

TEST(Forward, TheTakenItems) {
  Harness h;
  std::string items = Json::array({{{"k", "event"}, {"n", "app_opened"}, {"p", {{"platform", "linux"}}}, {"ago", 2.9}},
                                   {{"k", "log"}, {"lvl", "warn"}, {"key", "share.cut"}, {"pd", 3.7},
                                    {"p", {{"limit", "uplink"}}}},
                                   Report({{"c", 4}, {"test", false}})})
                          .dump();
  ASSERT_TRUE(ForwardItems(*h.r, items));
  // The queue and the errored flag are read straight from the record here, so its mutex is held.
  std::lock_guard lock(h.r->mu);
  ASSERT_EQ(h.r->q.size(), 3u);
  EXPECT_EQ(h.r->q[0]->at, h.Now() - 2s);  // the fraction of "ago" is cut off
  EXPECT_EQ(h.r->q[0]->m["p"], Json({{"platform", "linux"}}));
  // 3.7 is cut to 3, not rounded to 4.
  EXPECT_EQ(h.r->q[1]->m["pd"], 3);
  const Json& rep = h.r->q[2]->m;
  EXPECT_EQ(rep["k"], "error");
  EXPECT_EQ(rep["c"], 4);
  EXPECT_EQ(rep["mech"], "onerror");
  // The fingerprint is computed from the kind, the type and the frames in "fpi". The message is
  // not an input, so reports that differ only in wording share one.
  EXPECT_EQ(rep["fp"], Fingerprint("error", "TypeError", {"app.js|render", "app.js|main"}).second);
  // "test": false does not make a test item; the report is queued normally and the key is removed.
  EXPECT_FALSE(rep.contains("test"));
  EXPECT_TRUE(h.r->errored);
}

TEST(Forward, TheReportIsCleanedAndSealed) {
  Harness h;
  Json crumbs = Json::array(), frames = Json::array();
  // Both lists exceed their limits, and numbered entries show which end is kept. Of 30 breadcrumbs
  // the last 20 stay, so the first is c10; of 80 frames the first 50 stay, so the last is f49.
  for (int i = 0; i < 30; ++i) crumbs.push_back({{"n", "c" + std::to_string(i)}, {"test", true}});
  for (int i = 0; i < 80; ++i) frames.push_back({{"function", "f" + std::to_string(i)}});
  Json detail = {{"breadcrumbs", crumbs},
                 {"frames", frames},
                 {"test", true},
                 {"deep", {{"test", 1}, {"list", {{{"test", "x"}, {"mail", "dan@example.com"}}}}}},
                 {"long", Repeat("word ", 600)}};
  // The texts are longer than their limits: 200 x 5 = 1000 bytes of title message are cut to 480,
  // and 600 x 5 = 3000 bytes in "long" to 2048.
  ASSERT_TRUE(ForwardItems(*h.r, Json::array({Report({{"detail", detail}, {"title", {{"message", Repeat("word ", 200)}}}})}).dump()));
  Json item = h.Queued().at(0);
  // The fingerprint on the queued item is part of what opens the sealed detail, so the two have to
  // belong together.
  std::optional<Json> opened = h.service.OpenValue(item["x"], "detail", "error", item["fp"]);
  ASSERT_TRUE(opened);
  const Json& d = *opened;
  ASSERT_EQ(d["breadcrumbs"].size(), 20u);
  EXPECT_EQ(d["breadcrumbs"][0]["n"], "c10");
  ASSERT_EQ(d["frames"].size(), 50u);
  EXPECT_EQ(d["frames"][49]["function"], "f49");
  EXPECT_EQ(d["long"].get<std::string>().size(), 2048u);
  EXPECT_EQ(d["deep"]["list"][0]["mail"], "<email>");
  // Searching the whole dump covers each depth at once, including objects inside lists, where
  // "test" was planted with different value types.
  EXPECT_EQ(d.dump().find("\"test\""), std::string::npos) << d.dump().substr(0, 300);
  std::optional<Json> title = h.service.OpenValue(item["t"], "title", "error", item["fp"]);
  ASSERT_TRUE(title);
  EXPECT_EQ((*title)["message"].get<std::string>().size(), 480u);
}

TEST(Forward, NotAnArrayOfObjects) {
  Harness h;
  // The second text holds a valid event before the number 3. It must not be queued either: one
  // element that is not an object refuses the whole array.
  for (const char* text : {R"({"k":"event","n":"ab"})", R"([{"k":"event","n":"ab"}, 3])", "[", ""}) {
    Status s = ForwardItems(*h.r, text);
    EXPECT_FALSE(s) << text;
  }
  EXPECT_TRUE(h.Queued().empty());
}

TEST(Forward, AKindWithoutConsentIsSkippedWithoutALine) {
  // With the second consent flag off the report is skipped, yet the call succeeds. The empty log
  // sets this apart from an item dropped for bad fields.
  Harness h([](Config& c) { c.consent = Consent{true, false}; });
  ASSERT_TRUE(ForwardItems(*h.r, Json::array({Report()}).dump()));
  EXPECT_TRUE(h.Queued().empty());
  EXPECT_TRUE(h.Lines().empty()) << ::testing::PrintToString(h.Lines());
}

TEST(Forward, TestItemsNeedADevelopmentKeyAndDebug) {
  struct Case {
    const char* name;
    int env;
    bool debug;
    Json item;
    bool sent;
  };
  // Either "test": true or the log key "qelt.test" marks a test item. Each of the last two rows
  // takes away one condition, the key's environment or Debug, and either is enough to stop it.
  const Case cases[] = {
      {"dev, debug, test true", 3, true, {{"k", "event"}, {"n", "ab"}, {"test", true}}, true},
      {"dev, debug, qelt.test", 3, true, {{"k", "log"}, {"lvl", "info"}, {"key", "qelt.test"}}, true},
      {"prod key", 1, true, {{"k", "event"}, {"n", "ab"}, {"test", true}}, false},
      {"no debug", 3, false, {{"k", "event"}, {"n", "ab"}, {"test", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([&](Config& cfg) {
      cfg.consent = Consent{false, false};  // test items pass whatever the consent says
      cfg.debug = c.debug;
    });
    h.r->key.env = c.env;  // only the environment decides; the key seals as before
    ASSERT_TRUE(ForwardItems(*h.r, Json::array({c.item}).dump()));
    std::vector<Json> q = h.Queued();
    if (!c.sent) {
      EXPECT_TRUE(q.empty());
      // The refusal line is expected only with Debug on; without it the case checks just the empty
      // queue.
      if (c.debug) {
        EXPECT_TRUE(h.HasLine("qeltanalytics: Test is refused: it needs a development key and Debug"));
      }
      continue;
    }
    // One forwarded test item becomes two queued ones, a log and then an error, whether it came in
    // as an event or as a log.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]["k"], "log");
    EXPECT_EQ(q[0]["key"], "qelt.test");
    // For a log the key takes the place that the fingerprint has for a report when opening the
    // sealed value.
    std::optional<Json> facts = h.service.OpenValue(q[0]["x"], "log", "log", "qelt.test");
    ASSERT_TRUE(facts);
    // The facts report the real consent, both flags false, although the test items were queued in
    // spite of it.
    EXPECT_EQ(*facts, Json({{"consent_mode", "decided"}, {"usage", false}, {"diagnostics", false}}));
    EXPECT_EQ(q[1]["k"], "error");
    EXPECT_EQ(q[1]["test"], true);
    std::optional<Json> title = h.service.OpenValue(q[1]["t"], "title", "error", q[1]["fp"]);
    ASSERT_TRUE(title);
    EXPECT_EQ((*title)["type"], "QeltAnalyticsTest");
    // The error's type and message are fixed texts; nothing from the forwarded item appears in
    // them.
    EXPECT_EQ((*title)["message"], "A test error from Test()");
  }
}

}  // namespace
}  // namespace orvy::qeltanalytics
