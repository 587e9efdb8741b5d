// The diagnostics bundle's pieces: names removed, the log's tail, and the share with its
// log halved on "too_big" and its failures as the page's texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "internal/qeltanalytics/diagnostics.h"
#include "internal/qeltanalytics/harness.h"
#include "internal/qeltanalytics/seal.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;
using testing::ScriptedTransport;

// The helpers for names, numbers, log tail and account line are called directly on small inputs.
// The share tests go through Sharing, which puts a scripted transport behind the ShareFn: a test
// queues the replies first, calls ShareDiagnostics, then opens the posted items to see what was
// really sent. The order of the queued replies is the order in which the attempts meet them.
TEST(WithoutNames, KeysAndValuesAtEveryDepth) {
  // The account name loses its domain, the full name splits at spaces, and the host loses
  // ".local". "alice" and "Alice" both stay in the list, so it is not reduced by case.
  std::vector<std::string> names = NamesOf("CORP\\alice", "Alice Jo Ölander", "alices-box.local");
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Alice", "Jo", "Ölander", "alices-box"}));
  names.push_back("  Ölander ");  // a repeat once trimmed
  names.push_back("Zoë");
  OrderedJson bundle = ParseNumbersKept(R"({
    "home": "/home/alice/notes, ALICE's box alices-box, malice",
    "alices-box": {"user ölander": ["ÖLANDER", "Jo Jo", "zoës", "xzoë", "xölander"]},
    "n": 1.50, "ok": true, "nothing": null})");
  OrderedJson out = WithoutNames(bundle, names);
  // Matching ignores case, also for Ö. A name's end is held to a word boundary only where it has
  // an ASCII letter: "malice" and "xzoë" stay, while "xölander" becomes "x<name>" and "zoës"
  // becomes "<name>s". "Jo" stays although it is listed, and 1.50 keeps its zero.
  EXPECT_EQ(*EncodeKept(out),
            R"({"home":"/home/<name>/notes, <name>'s box <name>, malice",)"
            R"("<name>":{"user <name>":["<name>","Jo Jo","<name>s","xzoë","x<name>"]},"n":1.50,"ok":true,"nothing":null})");
  // Blank and empty names must be ignored; an empty one would otherwise match at every position.
  EXPECT_EQ(WithoutNames(bundle, {"al", " ", ""}), bundle);
}

// The shorter name is passed first on purpose. Replacing in the given order would turn "mary-anne"
// into "<name>-anne", since the hyphen counts as a word boundary.
TEST(WithoutNames, TheLongestNameGoesFirst) {
  OrderedJson v = "mary-anne and mary";
  EXPECT_EQ(WithoutNames(v, {"mary", "mary-anne"}), "<name> and <name>");
}

TEST(DecodeNumbersKept, InvalidIsNull) {
  EXPECT_TRUE(DecodeNumbersKept("").is_null());
  EXPECT_TRUE(DecodeNumbersKept("{\"a\":").is_null());
  // The integer has 30 digits, more than 64 bits can hold, and a double would lose the later ones;
  // both numbers must come back as written.
  EXPECT_EQ(*EncodeKept(DecodeNumbersKept(R"({"w": 1.50, "n": 123456789012345678901234567890})")),
            R"({"w":1.50,"n":123456789012345678901234567890})");
}

// mkstemp both fills in the name and creates the file, and the descriptor is closed before a test
// reads it. The file lives as long as the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/orvy-log-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
  }
  ~TempFile() { std::remove(path.c_str()); }
};

TEST(LogTail, Lines) {
  TempFile small("one\r\n\ntwo \xff\xfe end\nthree");
  LogTail t = ReadLogTail(small.path);
  // The carriage return goes, the blank line is skipped, and the last line counts without a
  // newline. Each invalid byte becomes its own U+FFFD, so two bytes give two marks.
  EXPECT_EQ(t.lines, (std::vector<std::string>{"one", "two \xef\xbf\xbd\xef\xbf\xbd end", "three"}));
  EXPECT_EQ(t.note, "");

  EXPECT_EQ(ReadLogTail("").note, "this system keeps no log file");
  EXPECT_EQ(ReadLogTail("/nonexistent/orvy.log").note, "the log could not be read");

  // Over 512 KiB: the partial first line is gone and only the last 4000 lines stay.
  std::string big;
  // Lines with four-digit numbers take 111 bytes, so 512 KiB holds about 4700 of them. That is
  // more than 4000, which makes the line limit decide the result.
  for (int i = 0; big.size() < 600 * 1024; ++i) big += "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  TempFile large(big);
  t = ReadLogTail(large.path);
  ASSERT_EQ(t.lines.size(), 4000u);
  EXPECT_EQ(t.lines.back().substr(0, 5), "line ");
  // stoi stops at the space after the number. If the last line is n, the first of 4000 consecutive
  // lines is n - 3999.
  EXPECT_EQ(t.lines.front(), "line " + std::to_string(std::stoi(t.lines.back().substr(5)) - 3999) + " " +
                                 std::string(100, 'x'));
}

// The display name is trimmed, and a handle equal to it is not repeated. Without a display name
// the handle stands alone and loses its "@"; an empty id leaves out the brackets.
TEST(AccountLine, Forms) {
  EXPECT_EQ(AccountLine(" Alice Smith ", "alice", "42"), "Alice Smith @alice (42)");
  EXPECT_EQ(AccountLine("alice", "alice", ""), "alice");
  EXPECT_EQ(AccountLine("", "alice", "42"), "alice (42)");
  EXPECT_EQ(AccountLine("", "", ""), "");
}

TEST(SystemInfo, ThisComputer) {
  OrderedJson s = SystemInfo();
  EXPECT_EQ(s["os"], "Linux");
  EXPECT_TRUE(s["kernel"].is_string());
  EXPECT_GT(s["memory_mb"].get<int64_t>(), 0);
  EXPECT_FALSE(s.contains("translated"));
}

// Shares through a record with a scripted service; returns the texts of the posted details.
struct Sharing {
  Harness h;
  // The lambda captures this, so a copy of Sharing would still post through the original's record.
  // The tests keep it as a local and never copy it.
  ShareFn share = [this](const Shared& s, CancelPtr c, std::chrono::steady_clock::time_point d) {
    return ShareOn(*h.r, s, std::move(c), d);
  };
  std::vector<std::string> Details() {
    std::vector<std::string> out;
    for (const Json& env : h.http->Posts()) {
      const Json& item = env["items"][0];
      // The item's own id is part of the data given to Open. A failed open yields an empty text,
      // which Json::parse in the tests rejects instead of letting it pass.
      auto opened = h.service.Open(item["x"], SealAad("detail", "share", item["id"].get<std::string>(), h.service.app.skid));
      out.push_back(!opened ? "" : opened->encoding == kDeflatedJson ? testing::Inflate(opened->payload)
                                                                     : opened->payload);
    }
    return out;
  }
};

TEST(ShareDiagnostics, TheLogHalvedOnTooBig) {
  Sharing s;
  // Three replies cover the whole descent: 3 lines, then 3 / 2 = 1, then 0. The lines kept are
  // those at the end, and a third "too_big" with an empty log is final.
  for (int i = 0; i < 3; ++i) s.h.http->Push(ScriptedTransport::Status(413, R"({"error":{"code":"too_big"}})"));
  Diagnostics d{"", false, ParseNumbersKept(R"({"window": {"w": 1.50}, "log": ["a", "b", "c"]})")};
  Result<std::string> res = ShareDiagnostics(s.share, d, "it broke");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "diagnostics: too_big");
  std::vector<std::string> details = s.Details();
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(Json::parse(details[0])["data"]["log"], Json({"a", "b", "c"}));
  EXPECT_EQ(Json::parse(details[1])["data"]["log"], Json({"c"}));
  EXPECT_EQ(Json::parse(details[2])["data"]["log"], Json::array());
  // Checked on the raw text, because parsing would turn 1.50 into 1.5 and hide the difference.
  EXPECT_NE(details[2].find(R"("w":1.50)"), std::string::npos);
}

TEST(ShareDiagnostics, TheErrorTexts) {
  struct Case {
    const char* name;
    ScriptedTransport::Step step;
    std::optional<bool> shares;
    std::string text;
  };
  // A 202 is not success by itself: an entry under "dropped" makes the share fail. Three different
  // causes, no_plan, not_collected and shares turned off, give the same "unavailable" text.
  const Case cases[] = {
      {"taken", ScriptedTransport::Status(202), true, ""},
      {"share_cap", ScriptedTransport::Status(202, R"({"dropped":[{"i":0,"code":"share_cap"}]})"), true,
       "diagnostics: share_cap"},
      {"offline", [](const HttpPost&) -> Result<HttpAnswer> { return Error("refused", ErrorKind::network); }, true,
       "diagnostics: offline"},
      {"no_plan", ScriptedTransport::Status(403, R"({"error":{"code":"no_plan"}})"), true, "diagnostics: unavailable"},
      {"not_collected", ScriptedTransport::Status(202, R"({"dropped":[{"i":0,"code":"not_collected"}]})"), true,
       "diagnostics: unavailable"},
      {"shares off", nullptr, false, "diagnostics: unavailable"},
      {"other code", ScriptedTransport::Status(500, R"({"error":{"code":"write_failed"}})"), true,
       "diagnostics: failed"},
      {"too_big without log", ScriptedTransport::Status(413, R"({"error":{"code":"too_big"}})"), true,
       "diagnostics: too_big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sharing s;
    // shares is dereferenced without a check, so each case has to set it. The case with shares off
    // has a null step, which is why nothing is queued for it.
    if (!*c.shares) {
      s.h.r->plan.collect["shares"] = false;
    } else {
      s.h.http->Push(c.step);
    }
    // The log is empty, so "too_big" leaves nothing to halve and one queued reply is enough for
    // each case.
    Result<std::string> res = ShareDiagnostics(s.share, Diagnostics{"", false, {{"log", OrderedJson::array()}}}, "");
    if (c.text.empty()) {
      EXPECT_TRUE(res);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.text);
    }
  }
}

TEST(ShareDiagnostics, NamedGoesWithTheAccountLine) {
  Sharing s;
  Diagnostics d{AccountLine("Alice Smith", "alice", "42"), true, {{"log", OrderedJson::array()}}};
  ASSERT_TRUE(ShareDiagnostics(s.share, d, "write to alice@example.com"));
  // at(0) throws when nothing was posted, so a share that reports success without sending fails
  // here.
  Json detail = Json::parse(s.Details().at(0));
  EXPECT_EQ(detail["from"], "Alice Smith @alice (42)");
  EXPECT_EQ(detail["named"], true);
  EXPECT_EQ(detail["message"], "write to alice@example.com");  // light mode keeps addresses
}

}  // namespace
}  // namespace orvy::qeltanalytics
