// The plan: reading, collect switches, route templates, buckets, status classes, release
// names, and the plan this program embeds.
#include <gtest/gtest.h>

#include <set>

#include "internal/qeltanalytics/json.h"
#include "internal/qeltanalytics/plan.h"
#include "internal/qeltanalytics/qeltanalytics.h"

namespace orvy::qeltanalytics {
namespace {

// Case is ignored at every depth tried here, from the top-level names down to "PROPS" and "TYPE"
// within a log. "events" and "app" hold wrong types on purpose: the reader skips them, so the plan
// stays valid.
TEST(Plan, KeysAreReadWithoutRegardToCase) {
  Result<Plan> plan = ParsePlan(R"({"QELT_ANALYTICS_PLAN": 1, "Consent_Version": 3, "Distributed": true,
      "Routes": ["/a"], "collect": {"usage": false}, "LOGS": {"x.y": {"PROPS": {"n": {"TYPE": "number"}}}},
      "events": 5, "app": ["not read"]})");
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->format, 1);
  EXPECT_EQ(plan->consent_version, 3);
  EXPECT_TRUE(plan->distributed);
  EXPECT_EQ(plan->routes, std::vector<std::string>{"/a"});
  EXPECT_EQ(plan->logs["x.y"]["n"].type, "number");
  EXPECT_FALSE(plan->On("usage"));
}

// Both spellings name the same field, and they are applied in document order: 1 is set first, then
// replaced by 4.
TEST(Plan, TheLaterOfTwoKeysThatDifferInCaseWins) {
  Result<Plan> plan = ParsePlan(R"({"consent_version": 1, "CONSENT_VERSION": 4})");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->consent_version, 4);
}

TEST(Plan, AWrongTypeAnywhereItIsReadMakesThePlanInvalid) {
  for (const char* text : {
           R"({"qelt_analytics_plan": "1"})",
           R"({"qelt_analytics_plan": 1.5})",
           R"({"consent_version": true})",
           R"({"consent_version": 18446744073709551615})",
           R"({"distributed": "no"})",
           R"({"collect": ["usage"]})",
           R"({"collect": {"usage": 1}})",
           R"({"routes": "/a"})",
           R"({"routes": ["/a", 2]})",
           R"({"logs": []})",
           R"({"logs": {"a": 1}})",
           R"({"logs": {"a": {"props": []}}})",
           R"({"logs": {"a": {"props": {"p": "enum"}}}})",
           R"({"logs": {"a": {"props": {"p": {"type": 1}}}}})",
           R"({"logs": {"a": {"props": {"p": {"values": "x"}}}}})",
           R"({"logs": {"a": {"props": {"p": {"values": [1]}}}}})",
           R"({"logs": {"a": {"props": {"p": {"bounds": ["1"]}}}}})",
           R"([1])",
           R"(not json)",
           R"({"qelt_analytics_plan": 1} trailing)",
       }) {
    EXPECT_FALSE(ParsePlan(text).ok()) << text;
  }
}

// A null "props" reads as no properties, while the empty array in the test above is refused.
TEST(Plan, PartsTheClientDoesNotReadMayHoldAnything) {
  Result<Plan> plan = ParsePlan(R"({"qelt_analytics_plan": 1, "app": 7, "events": [], "consent_settings": {},
      "logs": {"a": {"description": 1, "level": [], "props": null}}})");
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_TRUE(plan->logs.count("a"));
}

// Without a switch a class is on, except shares, which must be asked for. The switches are
// independent: turning usage off leaves sessions on. The collect text is spliced in after the
// first member, so it brings its own comma, and an empty one leaves "collect" out altogether.
TEST(Plan, CollectSwitches) {
  struct Case {
    const char* collect;
    const char* cls;
    bool on;
  };
  for (const Case& c : {
           Case{"", "usage", true},
           Case{"", "errors", true},
           Case{"", "shares", false},
           Case{R"(, "collect": {})", "hangs", true},
           Case{R"(, "collect": {"hangs": false})", "hangs", false},
           Case{R"(, "collect": {"hangs": true})", "hangs", true},
           Case{R"(, "collect": {"shares": false})", "shares", false},
           Case{R"(, "collect": {"shares": true})", "shares", true},
           Case{R"(, "collect": {"usage": false})", "sessions", true},
       }) {
    Result<Plan> plan = ParsePlan(std::string(R"({"qelt_analytics_plan": 1)") + c.collect + "}");
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->On(c.cls), c.on) << c.collect << " " << c.cls;
  }
}

TEST(Plan, RoutePatternsInTemplateForm) {
  struct Case {
    std::string pattern;
    std::string tmpl;  // empty: does not normalise
  };
  // The method, the host and the {$} end mark are dropped; {id} becomes :id and {path...} becomes
  // *. A rest wildcard may stand only at the end, a parameter needs a proper name, and a percent
  // sign needs two hex digits. The last two rows give the length limit: a slash and 511 letters
  // make 512 bytes and pass, one more fails.
  std::vector<Case> cases = {
      {"GET /api/users/{id}", "/api/users/:id"},
      {"POST /a", "/a"},
      {"GET\t /a", "/a"},
      {"/files/{path...}", "/files/*"},
      {"/x/{$}", "/x/"},
      {"/", "/"},
      {"/a/*", "/a/*"},
      {"/a/:id/b", "/a/:id/b"},
      {"api.example:8080/a", "/a"},
      {"[::1]:80/a", "/a"},
      {"/a/b:c/%2Fd/~x.y_z!$&'()+,;=@-", "/a/b:c/%2Fd/~x.y_z!$&'()+,;=@-"},
      {"post /a", ""},
      {" /a", ""},
      {"/a/{x...}/b", ""},
      {"/a/*/b", ""},
      {"/a//b", ""},
      {"/a/{$}/b", ""},
      {"/a/{...}", ""},
      {"/a/{1x}", ""},
      {"/a/:", ""},
      {"/a/:x-y", ""},
      {"/a/%2", ""},
      {"/a/%zz", ""},
      {"/a/b c", ""},
      {"/a/é", ""},
      {"a", ""},
      {"", ""},
      {"ho_st/a", ""},
      {"/" + std::string(511, 'a'), "/" + std::string(511, 'a')},
      {"/" + std::string(512, 'a'), ""},
  };
  for (const Case& c : cases) {
    std::string out;
    bool ok = NormRoute(c.pattern, out);
    // The empty template stands for failure. That is unambiguous, since a normalised route has at
    // least its slash.
    EXPECT_EQ(ok, !c.tmpl.empty()) << c.pattern;
    if (ok) {
      EXPECT_EQ(out, c.tmpl) << c.pattern;
    }
  }
}

TEST(Plan, PathsMatchTheFirstTemplate) {
  Plan plan;
  // The lower-case method makes the first route invalid. It keeps an empty slot among the
  // templates, so templates and routes still share their indexes.
  plan.routes = {"post /a", "GET /api/users/{id}", "/files/{rest...}", "/api/users/{id}/posts", "/api/users/me"};
  plan.Normalise();
  ASSERT_EQ(plan.templates.size(), 5u);
  EXPECT_EQ(plan.templates[0], "");  // does not normalise: matches nothing
  struct Case {
    const char* path;
    const char* route;
  };
  // The query or fragment is cut off first, so "/api/users/123?x=1" is matched as
  // "/api/users/123". A parameter needs a segment that is not empty, while * also takes the empty
  // one after "/files/" but not "/files" without the slash. The order of the routes decides, not
  // how exact they are: "/api/users/me" falls to :id because that template comes first.
  for (const Case& c : {
           Case{"/api/users/123?x=1", "/api/users/:id"},
           Case{"/api/users/123#top", "/api/users/:id"},
           Case{"/api/users/", "(other)"},
           Case{"/api/users/123/posts", "/api/users/:id/posts"},
           Case{"/api/users/123/likes", "(other)"},
           Case{"/api/users/me", "/api/users/:id"},  // first template in order
           Case{"/files/", "/files/*"},
           Case{"/files/a/b", "/files/*"},
           Case{"/files", "(other)"},
           Case{"/a", "(other)"},
           Case{"", "(other)"},
           Case{"/api/users/with space", "(other)"},
       }) {
    EXPECT_EQ(plan.Match(c.path), c.route) << c.path;
  }
}

TEST(Plan, IdLikeSegmentsBecomeIds) {
  struct Case {
    const char* segment;
    bool id;
  };
  // Three ways to count as an id: digits alone, 16 or more characters that mix letters and digits,
  // or 8 hex digits in a row. The near misses sit one short: 15 characters, or the 7 hex digits of
  // "abc123d". Seventeen letters without a digit are no id either.
  for (const Case& c : {
           Case{"123", true},
           Case{"user2024sessionx", true},  // 16 characters, letters and digits
           Case{"abc123de", true},          // 8 hex digits in a row
           Case{"123e4567-e89b-12d3-a456-426614174000", true},
           Case{"v2", false},
           Case{"user2024session", false},  // 15 characters
           Case{"abcdefghijklmnopq", false},
           Case{"abc123d", false},
           Case{"me", false},
       }) {
    EXPECT_EQ(IdLike(c.segment), c.id) << c.segment;
    // An id no longer equals a literal template of the same text.
    Plan plan;
    plan.routes = {std::string("/u/") + c.segment};
    plan.Normalise();
    // With "123" the path "/u/123" gives "(other)", although the route has the same text; with
    // "me" the path "/u/me" still matches its route.
    EXPECT_EQ(plan.Match(std::string("/u/") + c.segment) == "(other)", c.id) << c.segment;
  }
}

// The first segment is empty because a path starts with a slash. "*" takes one or more segments,
// and a single empty one will do; ":x" takes exactly one that is not empty. Without "*" both sides
// must have the same number of segments.
TEST(Plan, MatchSegsWalksTheTemplate) {
  using V = std::vector<std::string_view>;
  EXPECT_TRUE(MatchSegs(V{"", "a", "*"}, V{"", "a", ""}));
  EXPECT_TRUE(MatchSegs(V{"", "a", "*"}, V{"", "a", "b", "c"}));
  EXPECT_FALSE(MatchSegs(V{"", "a", "*"}, V{"", "a"}));
  EXPECT_FALSE(MatchSegs(V{"", ":x"}, V{"", ""}));
  EXPECT_FALSE(MatchSegs(V{"", "a"}, V{"", "a", "b"}));
  EXPECT_FALSE(MatchSegs(V{"", "a", "b"}, V{"", "a"}));
}

TEST(Plan, Buckets) {
  struct Case {
    std::vector<double> bounds;
    double x;
    const char* label;
    double lower;
  };
  std::vector<double> people{2, 3, 5, 9, 17};
  // A bound is the lowest value of its bucket, and the label ends one below the next bound: with 3
  // and 5, the value 4 gives "3-4". A bucket one wide is labelled with its single number, as "2".
  // Below the first bound the label is "<" and lower is 0; from the last bound on it is "+".
  // Without bounds there is no label.
  for (const Case& c : {
           Case{people, 1, "<2", 0},
           Case{people, 2, "2", 2},
           Case{people, 4, "3-4", 3},
           Case{people, 8, "5-8", 5},
           Case{people, 16, "9-16", 9},
           Case{people, 17, "17+", 17},
           Case{people, 40, "17+", 17},
           Case{{1, 2, 4, 10}, 3, "2-3", 2},
           Case{{1, 2, 4, 10}, 10, "10+", 10},
           Case{{1, 500}, 0.5, "<1", 0},
           Case{{1000000, 2000000}, 1500000, "1000000-1999999", 1000000},
           Case{{1000000}, 5e6, "1000000+", 1000000},
           Case{{2.5, 5}, 3, "2.5-4", 2.5},
           Case{{0.25, 1}, 0, "<0.25", 0},
           Case{{}, 3, "", 0},
       }) {
    Bucket b = BucketOf(c.bounds, c.x);
    EXPECT_EQ(b.label, c.label) << c.x;
    EXPECT_EQ(b.lower, c.lower) << c.x;
  }
  // Index counts the bounds that are not above the value: for 5 these are 2, 3 and 5, so 3. Bucket
  // 0 therefore lies below the first bound.
  EXPECT_EQ(Index(people, 5), 3u);
  EXPECT_EQ(Index(people, 0), 0u);
  // Labels are built from plain digits, so large numbers must not turn into exponents, and minus
  // zero must not show its sign.
  EXPECT_EQ(PlainNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainNumber(-0.0), "0");
}

TEST(Plan, StatusClassesAndReleaseNames) {
  // Codes outside 100 to 599 have no class and give an empty string, as 99, 600 and -1 do.
  for (auto [code, cls] : std::vector<std::pair<int, const char*>>{
           {99, ""}, {100, "1xx"}, {204, "2xx"}, {404, "4xx"}, {599, "5xx"}, {600, ""}, {-1, ""}}) {
    EXPECT_EQ(StatusClass(code), cls) << code;
  }
  // A release name has 1 to 40 characters. Dots, dashes, underscores and plus signs may stand
  // inside it, but a dot or a dash may not come first; spaces and slashes are refused.
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{{"0.9.6", true},
                                                                    {"1.4.2+87.3f2a9c1", true},
                                                                    {"v1_2-rc", true},
                                                                    {std::string(40, '1'), true},
                                                                    {std::string(41, '1'), false},
                                                                    {"-1.0", false},
                                                                    {".1", false},
                                                                    {"", false},
                                                                    {"1 0", false},
                                                                    {"1/0", false}}) {
    EXPECT_EQ(ValidRelease(name), ok) << name;
  }
}

// Pins the plan built into the program, so a change to its events, logs or switches has to be made
// here too. It is read twice: by ParsePlan for what the client uses, and as plain JSON for the
// parts that ParsePlan skips, such as the app name and the events.
TEST(Plan, TheEmbeddedPlan) {
  Result<Plan> plan = ParsePlan(EmbeddedPlan());
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->format, 1);
  EXPECT_EQ(plan->consent_version, 2);
  for (const char* cls : {"usage", "sessions", "logs", "errors", "crashes", "shares"}) EXPECT_TRUE(plan->On(cls)) << cls;
  EXPECT_FALSE(plan->On("hangs"));
  EXPECT_TRUE(plan->routes.empty());
  EXPECT_FALSE(plan->distributed);

  OrderedJson doc = OrderedJson::parse(EmbeddedPlan());
  EXPECT_EQ(doc["app"], "orvy-desktop");
  EXPECT_EQ(doc["consent_settings"], "Settings, App");
  std::set<std::string> events, auto_events;
  for (auto& [name, e] : doc["events"].items()) {
    events.insert(name);
    // An event without "auto" counts as one that is not automatic.
    if (e.value("auto", false)) auto_events.insert(name);
  }
  EXPECT_EQ(events, (std::set<std::string>{"app_updated", "voice_sampled", "video_sampled", "share_sampled",
                                           "uvo_viewed", "checkout_started", "gift_shown", "gift_claimed",
                                           "shop_opened", "vitrin_opened", "vitrin_card_pressed"}));
  EXPECT_EQ(auto_events, std::set<std::string>{"app_updated"});
  for (const char* e : {"voice_sampled", "video_sampled", "share_sampled"}) {
    // Arrays are compared in order, so moving a platform within the list fails as well as adding
    // one.
    EXPECT_EQ(doc["events"][e]["props"]["platform"]["values"],
              OrderedJson::parse(R"(["macos", "windows", "linux", "other"])")) << e;
  }
  std::set<std::string> logs;
  for (auto& [key, props] : plan->logs) {
    logs.insert(key);
    for (auto& [name, p] : props) {
      EXPECT_TRUE(p.type == "enum" || p.type == "number" || p.type == "bool") << key << " " << name;
      // Holds in both directions: an enum must list its values, and a number or bool must list
      // none.
      EXPECT_EQ(p.type == "enum", !p.values.empty()) << key << " " << name;
    }
  }
  EXPECT_EQ(logs, (std::set<std::string>{"share.started", "share.stats", "share.layers", "share.capture", "share.cut",
                                         "share.rung", "share.ended", "watch.stats", "watch.ended"}));
  EXPECT_EQ(doc["logs"]["share.cut"]["level"], "warn");
  EXPECT_EQ(plan->logs["share.stats"].size(), 16u);
  // Bounds ascend wherever they are given.
  for (auto& [name, e] : doc["events"].items()) {
    for (auto& [prop, p] : e["props"].items()) {
      if (!p.contains("bounds")) continue;
      auto b = p["bounds"].get<std::vector<double>>();
      // is_sorted alone would let equal neighbours pass; adjacent_find rules them out. A repeated
      // bound would leave a bucket that no value can fall into.
      EXPECT_TRUE(std::is_sorted(b.begin(), b.end()) && std::adjacent_find(b.begin(), b.end()) == b.end())
          << name << " " << prop;
    }
  }
}

}  // namespace
}  // namespace orvy::qeltanalytics
