// Shares: when one goes out, what its sealed title and detail hold (numbers as written),
// and what each answer of the service makes of it.
#include <gtest/gtest.h>

#include "internal/qeltanalytics/harness.h"
#include "internal/qeltanalytics/seal.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using testing::ScriptedTransport;
using namespace std::chrono_literals;

// Starts from the embedded plan so that nothing but the shares switch differs between cases. No
// value removes the key altogether, which is a different plan from one that says false.
std::string PlanWithShares(std::optional<bool> shares) {
  Json plan = Json::parse(EmbeddedPlan());
  if (shares) {
    plan["collect"]["shares"] = *shares;
  } else {
    plan["collect"].erase("shares");
  }
  return plan.dump();
}

// The payload of a sealed share field as its exact text.
std::string OpenText(Harness& h, const Json& item, const std::string& field) {
  // Titles travel under "t" and details under "x" in the item. The authenticated text is rebuilt
  // from the item's own id, so a field sealed for another share would not open.
  std::string key = field == "title" ? "t" : "x";
  auto opened = h.service.Open(item[key].get<std::string>(),
                               SealAad(field, "share", item["id"].get<std::string>(), h.service.app.skid));
  // A field that does not open gives the empty text, which no JSON document is, so callers notice
  // it at their next check or parse.
  if (!opened) return {};
  return opened->encoding == kDeflatedJson ? testing::Inflate(opened->payload) : opened->payload;
}

TEST(Share, WhetherItGoesOut) {
  struct Case {
    const char* name;
    std::optional<bool> shares;
    Consent consent;
    std::string code;
  };
  // The first case has both consents off and is still sent: a share depends on the plan's switch
  // and not on consent. A missing switch counts as off, the same as false. An empty code stands
  // for a share that is taken.
  const Case cases[] = {
      {"consent off, shares on", true, {false, false}, ""},
      {"no shares switch", std::nullopt, {true, true}, "off"},
      {"shares false", false, {true, true}, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([&](Config& cfg) {
      cfg.plan = PlanWithShares(c.shares);
      cfg.consent = c.consent;
    });
    ShareResult res = ShareOn(*h.r, Shared{"hi", "", {{"a", 1}}, false});
    if (c.code.empty()) {
      ASSERT_TRUE(res) << res.error->text();
      EXPECT_EQ(res.id.size(), 32u);
      EXPECT_EQ(res.id.find_first_not_of("0123456789abcdef"), std::string::npos);
      ASSERT_EQ(h.http->Posts().size(), 1u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error->code, c.code);
      EXPECT_EQ(res.error->text(), "qeltanalytics: the share was not taken: " + c.code);
      EXPECT_TRUE(h.http->Posts().empty());
    }
    EXPECT_TRUE(h.Queued().empty());  // a share is never queued
  }

  // A key of the wrong form turns sharing off with the same code as the plan's switch, though
  // nothing in the plan was changed.
  Harness off([](Config& cfg) { cfg.key = "bogus"; });
  EXPECT_EQ(ShareOn(*off.r, Shared{"hi", "", nullptr, false}).error->code, "off");
}

TEST(Share, TheServicesAnswers) {
  struct Case {
    const char* name;
    ScriptedTransport::Step step;
    std::string code;
    int status;
    bool transport_error;
  };
  // Only status 202 with nothing dropped counts as taken. A 202 that lists the item under
  // "dropped" is a failure that keeps its status and takes its code from that entry; an answer
  // without a readable code leaves the code empty and keeps the status.
  const Case cases[] = {
      {"taken", ScriptedTransport::Status(202, "{}"), "", 202, false},
      {"202 dropped", ScriptedTransport::Status(202, R"({"dropped":[{"i":0,"code":"share_cap"}]})"), "share_cap", 202,
       false},
      {"error code", ScriptedTransport::Status(429, R"({"error":{"code":"rate_limited"}})"), "rate_limited", 429, false},
      {"500 without code", ScriptedTransport::Status(500, "oops"), "", 500, false},
      {"200 is not taken", ScriptedTransport::Status(200, "{}"), "", 200, false},
      {"transport", [](const HttpPost&) -> Result<HttpAnswer> { return Error("connection refused", ErrorKind::network); },
       "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.http->Push(c.step);
    ShareResult res = ShareOn(*h.r, Shared{"hi", "", nullptr, false});
    // A share that was taken has no error, so the checks below would have nothing to read.
    if (std::string(c.name) == "taken") {
      EXPECT_TRUE(res);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error->code, c.code);
    EXPECT_EQ(res.error->status, c.status);
    // Only the transport's failure has an inner error to unwrap. A refusal by the service is
    // described by its code and status alone.
    EXPECT_EQ(res.error->unwrap().has_value(), c.transport_error);
    if (c.transport_error) {
      EXPECT_EQ(res.error->text(), "qeltanalytics: the share was not taken: connection refused");
    }
  }
}

TEST(Share, ItsRequestHasThirtySecondsAndTheCallersCancel) {
  Harness h;
  HttpPost seen;
  h.http->Push([&seen](const HttpPost& post) -> Result<HttpAnswer> {
    seen = post;
    return HttpAnswer{202, {}, "{}"};
  });
  CancelPtr cancel = CancelSignal::Make();
  // The deadline lies beyond the 30 seconds on purpose: both must reach the transport as they are,
  // neither shortened to the other.
  auto deadline = std::chrono::steady_clock::now() + 45s;
  ASSERT_TRUE(ShareOn(*h.r, Shared{"hi", "", nullptr, false}, cancel, deadline));
  EXPECT_EQ(seen.timeout, 30s);
  EXPECT_EQ(seen.cancel, cancel);
  EXPECT_EQ(seen.deadline, deadline);
}

TEST(Share, TheSealedTitleAndDetail) {
  Harness h;
  {
    // The crumb is added under the mutex, and the inner block ends the lock before the clock moves
    // and ShareOn runs.
    std::lock_guard lock(h.r->mu);
    AddCrumb(*h.r, "event", "opened alice@example.com", "");
  }
  h.Advance(2900ms);
  // An ordinary parse would turn 1.50 into 1.5 and the 30-digit number into a rounded double, so
  // the data is read with the parser that keeps each number's text.
  OrderedJson data = ParseNumbersKept(R"({"ratio": 1.50, "big": 123456789012345678901234567890, "neg": -2,
                                          "mail": "write to bob@example.com", "list": [1e3, 0.0]})");
  ASSERT_FALSE(data.is_discarded());

  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "anonymous");
    // A fresh transport for each pass keeps the count of posts at one. The harness and its
    // reporter each hold a pointer, so both have to be replaced.
    h.http = std::make_shared<ScriptedTransport>();
    h.r->seams.http = h.http;
    // The 9000 letters push the message past its 8192 bytes, while the address stands near the
    // start so that the cut cannot be what removes it.
    std::string message = "it broke, mail me at carol@example.com " + std::string(9000, 'x');
    ShareResult res = ShareOn(*h.r, Shared{message, "Carol <carol@example.com>", data, named});
    ASSERT_TRUE(res);
    ASSERT_EQ(h.http->Posts().size(), 1u);
    Json env = h.http->Posts()[0];
    ASSERT_EQ(env["items"].size(), 1u);
    Json item = env["items"][0];
    EXPECT_EQ(item["k"], "share");
    EXPECT_EQ(item["id"], res.id);

    std::string detail_text = OpenText(h, item, "detail");
    ASSERT_FALSE(detail_text.empty());
    // The numbers exactly as the caller wrote them.
    EXPECT_NE(detail_text.find(R"("ratio":1.50)"), std::string::npos) << detail_text.substr(0, 400);
    EXPECT_NE(detail_text.find(R"("big":123456789012345678901234567890)"), std::string::npos);
    EXPECT_NE(detail_text.find(R"("list":[1e3,0.0])"), std::string::npos);
    // Parsing into plain Json loses how the numbers were written, so those checks had to run on
    // the text above.
    Json detail = Json::parse(detail_text);
    EXPECT_EQ(detail["named"], named);
    EXPECT_EQ(detail["from"], named ? "Carol <carol@example.com>" : "");
    std::string sent = detail["message"];
    EXPECT_LE(sent.size(), 8192u);
    // Light scrubbing keeps e-mail addresses; the full one does not.
    EXPECT_EQ(sent.find("carol@example.com") != std::string::npos, named);
    EXPECT_EQ(detail["data"]["mail"].get<std::string>().find("bob@example.com") != std::string::npos, named);
    ASSERT_EQ(detail["breadcrumbs"].size(), 1u);
    // The crumb is 2.9 seconds old and is given as 2: ages are whole seconds, cut and not rounded.
    EXPECT_EQ(detail["breadcrumbs"][0]["ago"], 2);
    EXPECT_EQ(detail["breadcrumbs"][0]["k"], "event");

    Json title = Json::parse(OpenText(h, item, "title"));
    // The title repeats the first 480 bytes of the message as sent in the detail, so it went
    // through the same scrubbing.
    EXPECT_EQ(title["message"], sent.substr(0, 480));
    EXPECT_EQ(title["from"], detail["from"]);
    EXPECT_EQ(title["named"], named);
  }
}

TEST(Share, TooBig) {
  Harness h;
  // Over 2 MiB of JSON; and under it but sealing to more than 256 KiB even deflated.
  std::string random;
  // A fixed seed makes the same text on every run. Each character carries roughly four and a half
  // bits, so the 614,400 characters cannot deflate much below 340,000 bytes, well over the 262,144
  // allowed, while the plain text stays far under 2 MiB.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 600 * 1024; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    random += x % 6 == 0 ? ' ' : char('a' + x % 26);  // words, which the scrubber leaves
  }
  // This one repeats five letters and would deflate to very little, so only the limit on the plain
  // JSON can refuse it.
  std::string words;
  while (words.size() <= 2 * 1024 * 1024) words += "word ";
  for (const OrderedJson& data : {OrderedJson(words), OrderedJson(random)}) {
    SCOPED_TRACE(data.get<std::string>().size());
    ShareResult res = ShareOn(*h.r, Shared{"", "", data, false});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error->code, "too_big");
    // A status of 0 means that no answer was involved: both are refused before any request is
    // made.
    EXPECT_EQ(res.error->status, 0);
  }
  EXPECT_TRUE(h.http->Posts().empty());
}

TEST(NumbersKept, ReadAndWrittenAsWritten) {
  // Each number here would change in an ordinary round trip: 1.50 would lose its zero, 1E+2 its
  // form, and 18446744073709551616 and -9223372036854775809 lie one past the ends of the 64-bit
  // integers. Having "b" before "a" shows that the order of keys is kept as well.
  const char* text = R"({"b":[1.50,-0.0,1E+2,18446744073709551616,-9223372036854775809,7,-3],"a":{"z":true,"y":null,"x":"é"}})";
  OrderedJson v = ParseNumbersKept(text);
  ASSERT_FALSE(v.is_discarded());
  EXPECT_TRUE(IsKeptNumber(v["b"][0]));
  EXPECT_EQ(*EncodeKept(v), text);
  for (const char* bad : {"", "{", "[1,]", "01", "1 2", "nan", R"({"a":1}x)"}) {
    EXPECT_TRUE(ParseNumbersKept(bad).is_discarded()) << bad;
  }
  // The brackets balance, so this is valid JSON; it is refused for its depth alone.
  EXPECT_TRUE(ParseNumbersKept(std::string(200, '[') + std::string(200, ']')).is_discarded());
  EXPECT_EQ(*EncodeKept(OrderedJson("\xff")), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace orvy::qeltanalytics
