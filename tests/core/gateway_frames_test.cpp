// The gateway's pure pieces: frame helpers and the back-off on its own.
#include <gtest/gtest.h>

#include "core/gateway_backoff.h"
#include "core/gateway_frames.h"

namespace orvy::core {
namespace {

using namespace std::chrono_literals;

// n arrays in one another around a 0, or n objects each holding the next under "a".
std::string Arrays(size_t n) { return std::string(n, '[') + "0" + std::string(n, ']'); }
// Objects(2) gives {"a":{"a":0}}: two levels around the 0.
std::string Objects(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += R"({"a":)";
  return out + "0" + std::string(n, '}');
}
// The data is pasted in as raw JSON, so the frame adds one level of nesting to it.
std::string Frame(const std::string& type, const std::string& data) {
  return R"({"t":")" + type + R"(","d":)" + data + "}";
}

TEST(GatewayFrames, Decode) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::string data;
  };
  // The type must be a text but may be empty; missing data reads as null. The depth bound also
  // covers members the decoder doesn't use, such as "x" in the last row. The rows with tens of
  // thousands of levels must be refused without exhausting the stack.
  const Case cases[] = {
      {R"({"t":"READY","d":{"a":1}})", true, "READY", R"({"a":1})"},
      {R"({"d":[1],"t":"X"})", true, "X", "[1]"},
      {R"({"t":"X"})", true, "X", "null"},
      {R"({"t":""})", true, "", "null"},
      {R"({"t":1,"d":2})", false, "", ""},
      {R"({"d":2})", false, "", ""},
      {R"(["t","d"])", false, "", ""},
      {"null", false, "", ""},
      {"not json", false, "", ""},
      {R"({"t":"X"} trailing)", false, "", ""},
      // The envelope is the outermost of the bound's 128 levels.
      {Frame("DEEP", Arrays(127)), true, "DEEP", Arrays(127)},
      {Frame("DEEP", Objects(127)), true, "DEEP", Objects(127)},
      {Frame("DEEP", Arrays(128)), false, "", ""},
      {Frame("DEEP", Arrays(60000)), false, "", ""},
      {Frame("VOICE_DEEP", Objects(50000)), false, "", ""},
      {R"({"t":"X","d":1,"x":)" + Arrays(200) + "}", false, "", ""},
  };
  for (const Case& c : cases) {
    auto f = DecodeFrame(c.text);
    // The text is cut to 80 characters because the deepest frames run to over 100,000.
    ASSERT_EQ(f.has_value(), c.ok) << c.text.substr(0, 80);
    if (!f) continue;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(Dump(f->data), c.data);
  }
  EXPECT_EQ(EncodeFrame("TYPING", Json{{"channel_id", "1"}}), R"({"t":"TYPING","d":{"channel_id":"1"}})");
  EXPECT_EQ(Dump(IdentifyData("tok")),
            R"({"token":"tok","client":"desktop","capabilities":["lazy_members","e2ee_voice","war_cry"]})");
}

TEST(GatewayFrames, WhatTheLoopReadsOut) {
  // The prefix alone is enough, but it must include the underscore, stand at the start and be in
  // capitals.
  EXPECT_TRUE(IsVoiceFrame("VOICE_"));
  EXPECT_TRUE(IsVoiceFrame("VOICE_OFFER"));
  EXPECT_FALSE(IsVoiceFrame("VOICE"));
  EXPECT_FALSE(IsVoiceFrame("voice_offer"));
  EXPECT_FALSE(IsVoiceFrame("XVOICE_"));

  struct Release {
    std::string type;
    std::string data;
    std::string want;
  };
  // Each frame type has its own key for the release, and the key of the other type is ignored. A
  // value that is not a text gives "".
  const Release releases[] = {
      {"READY", R"({"desktop_release":"1.2.3"})", "1.2.3"},
      {"READY", R"({"desktop_release":5})", ""},
      {"READY", R"({"version":"1.2.3"})", ""},
      {"DESKTOP_RELEASE", R"({"version":"2.0.0"})", "2.0.0"},
      {"DESKTOP_RELEASE", R"({"desktop_release":"2.0.0"})", ""},
      {"DESKTOP_RELEASE", "null", ""},
      {"MESSAGE_CREATE", R"({"version":"2.0.0"})", ""},
  };
  for (const Release& r : releases) {
    EXPECT_EQ(ReleaseIn({r.type, Json::parse(r.data)}), r.want) << r.type << " " << r.data;
  }

  struct After {
    std::string data;
    std::chrono::milliseconds want;
  };
  // The wait is kept between 0 and 24 hours, and anything but a whole number counts as 0. The
  // largest unsigned value must end at 24 hours; read as signed it would be -1 and give 0.
  const After afters[] = {
      {R"({"after_ms":3000})", 3000ms},   {R"({"after_ms":-5})", 0ms},      {R"({"after_ms":"3000"})", 0ms},
      {R"({"after_ms":1.5})", 0ms},       {R"({})", 0ms},                   {"null", 0ms},
      {R"({"after_ms":18446744073709551615})", 24h}, {R"({"after_ms":-9223372036854775808})", 0ms},
  };
  for (const After& a : afters) EXPECT_EQ(ReconnectAfter(Json::parse(a.data)), a.want) << a.data;

  // Only the scheme changes, https to wss and http to ws; the port and a base path are kept.
  EXPECT_EQ(GatewayURL("https://chat.example"), "wss://chat.example/api/v1/gateway");
  EXPECT_EQ(GatewayURL("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/api/v1/gateway");
  EXPECT_EQ(GatewayURL("https://chat.example/base"), "wss://chat.example/base/api/v1/gateway");
}

TEST(GatewayBackoff, WaitsAndStatuses) {
  const GatewayClock::time_point t0{std::chrono::hours(5)};
  // These two return the ends of the random range, so the tests see the shortest and the longest
  // wait.
  GatewayRand none = [](std::chrono::milliseconds) { return 0ms; };
  GatewayRand most = [](std::chrono::milliseconds n) { return n - 1ms; };
  GatewayBackoff b;
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 7; ++i) {
    Retry r = b.Failure(false, t0, none);
    EXPECT_EQ(r.status, "offline");
    waits.push_back(r.wait);
  }
  // The wait doubles from 1 s; the sixth would be 32 s and is cut to 30 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  // A socket that had its READY retries after 1 s, and the next failure waits 2 s.
  EXPECT_EQ(b.Failure(true, t0, most).wait, 1499ms);
  // The random part is below half the wait: 1000 + 499 = 1499 before, and 2000 + 999 = 2999 here.
  EXPECT_EQ(b.Failure(false, t0, most).wait, 2999ms);

  b.StartGrace(t0);
  // The grace lasts 90 s and its end is excluded: one millisecond earlier still says connecting.
  EXPECT_EQ(b.Failure(false, t0 + 89999ms, none).status, "connecting");
  EXPECT_EQ(b.Failure(false, t0 + 90s, none).status, "offline");
  b.StartGrace(t0);
  EXPECT_EQ(b.Failure(true, t0 + 1s, none).status, "offline");  // READY ends the grace

  // With a time given, the wait is what is left until then plus up to 499 ms: 3000 + 499 = 3499. A
  // time already past leaves 0 + 499. Without one it is 1 s plus up to 1999 ms.
  EXPECT_EQ(b.RestartWait(t0 + 3000ms, t0, most), 3499ms);
  EXPECT_EQ(b.RestartWait(t0 - 1s, t0, most), 499ms);
  EXPECT_EQ(b.RestartWait(std::nullopt, t0, none), 1s);
  EXPECT_EQ(b.RestartWait(std::nullopt, t0, most), 2999ms);
}

TEST(GatewayBackoff, Classify) {
  struct Case {
    SocketEnd end;
    AfterSocket want;
  };
  // In the first row the flags outweigh the error text, which alone would mean unauthorized. The
  // text is found inside a longer message but must match in case, so "Invalid Token" is just
  // another failure to retry.
  const Case cases[] = {
      {{Error("x: invalid token"), true, true, std::nullopt}, AfterSocket::restart},
      {{Error("closed: status 4001: invalid token"), false, false, std::nullopt}, AfterSocket::unauthorized},
      {{Error("account incomplete"), false, false, std::nullopt}, AfterSocket::incomplete},
      {{Error("no credentials"), false, false, std::nullopt}, AfterSocket::retry},
      {{Error("Invalid Token"), false, false, std::nullopt}, AfterSocket::retry},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.end), c.want) << c.end.error->text();
}

}  // namespace
}  // namespace orvy::core
