// The gateway loop against the fake service's scripted gateway: the back-off and grace
// table on a virtual clock, and real-time checks of the waits the service asks for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "core/core.h"
#include "core/core_test_access.h"
#include "core/gateway_fixture.h"
#include "core/memory_credential_store.h"
#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/gateway_script.h"

namespace orvy::core {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::VirtualClock;
namespace gw = fake::gw;
using Steady = std::chrono::steady_clock;

// The hooks write into the same log that receives what the Core emits, so a test can compare the
// order of statuses, frames and hook calls in one list. The lambdas hold the log by reference, so
// it has to outlive the Core.
void LogHooks(Core& core, EventLog& log) {
  core.SetGatewayHooks([&log] { log.Add("hook ready"); }, [&log] { log.Add("hook restart"); });
  core.SetVoiceFrameHook([&log](const std::string& t, const Json& d) { log.Add("voice " + t + " " + Dump(d)); });
  core.SetReleaseHook([&log](const std::string& v) { log.Add("release " + v); });
}

// The IDENTIFY and what followed, as the fake received them on every socket.
std::vector<Json> Sent(const fake::FakeService& svc) {
  // Messages of all sockets end up in one list, in the order the fake gives them. With a single
  // connection index 0 is the IDENTIFY, so what the client sent after it starts at 1.
  std::vector<Json> out;
  for (const auto& m : svc.GatewayMessages()) out.push_back(Json::parse(m));
  return out;
}

// Each pair is one failed attempt and expands to three entries: {"offline", 1499} gives "status
// connecting", "status offline", "sleep 1499".
std::vector<std::string> Repeat(std::initializer_list<std::pair<const char*, int>> fails) {
  std::vector<std::string> out;
  for (const auto& [status, wait] : fails) {
    out.push_back("status connecting");
    out.push_back(std::string("status ") + status);
    out.push_back("sleep " + std::to_string(wait));
  }
  return out;
}

// The first list is taken by value and extended, so a shared piece such as `ready` stays unchanged
// and can be joined again.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Core signed in to a fake service that plays a gateway script; its hooks log.
struct Live {
  // The script is in place before the Core exists, and the session is set but the loop is not
  // started, so a test can still change token, presence or hooks before StartGateway. "tok" is the
  // token a script expects unless it names another.
  explicit Live(fake::GatewayScript script, fake::Options options = {}) : svc(options) {
    svc.ScriptGateway(std::move(script));
    core = std::make_unique<Core>(CoreOptions{.emit = log.Emit(), .tls_ca_pem = svc.ca_pem()});
    LogHooks(*core, log);
    CoreTestAccess::SetSession(*core, svc.url(), "tok");
  }
  // Stops the loop and waits for it; nothing is emitted after this.
  void End() { core.reset(); }

  // Members are destroyed in reverse order, so the Core goes first, while the log its hooks write
  // to and the service it talks to still exist.
  fake::FakeService svc;
  EventLog log;
  std::unique_ptr<Core> core;
};

// Each wait of the loop goes to the virtual clock, which logs it instead of spending real time.
// The expected values are the top of the jitter: a failure waits its base plus just under half of
// it, 1000 + 499 = 1499, 2000 + 999 = 2999, up to 30000 + 14999 = 44999. A requested restart waits
// after_ms plus 499, so 3000 gives 3499, and a negative value counts as 0 and gives 499.
TEST(Gateway, BackoffAndGraceTable) {
  struct Case {
    std::string name;
    std::string token;  // the session's; the script expects "tok"
    fake::GatewayScript script;
    // How many sleeps return before one blocks. A case that keeps retrying therefore expects one
    // sleep more than this number: six free sleeps and a seventh that ends the log. The grace case
    // needs seven, because its waits reach 49994 ms while still showing "connecting", and only the
    // next 44999 takes them to 94993, past the 90 s.
    size_t free_sleeps;
    std::vector<std::string> want;  // the whole log, up to the sleep that blocks
  };
  // What one successful READY without a release version logs, in this order: the status first,
  // then the frame, then the hook.
  const std::vector<std::string> ready = {"status online", "gw READY", "hook ready"};
  const std::vector<Case> cases = {
      {"no credentials: doubling to 30 s, always offline",
       "",
       {},
       6,
       Repeat({{"offline", 1499},
               {"offline", 2999},
               {"offline", 5999},
               {"offline", 11999},
               {"offline", 23999},
               {"offline", 44999},
               {"offline", 44999}})},
      {"sockets that end before READY back off the same way",
       "tok",
       {.rest = {gw::Drop()}},
       3,
       Repeat({{"offline", 1499}, {"offline", 2999}, {"offline", 5999}, {"offline", 11999}})},
      {"RECONNECT opens 90 s of grace that show connecting",
       "tok",
       {.sockets = {{gw::Ready(), gw::Reconnect("3000"), gw::Close(1000)}}, .rest = {gw::Drop()}},
       7,
       Join(Join(Join({"status connecting"}, ready), {"status connecting", "hook restart", "sleep 3499"}),
            Repeat({{"connecting", 1499},
                    {"connecting", 2999},
                    {"connecting", 5999},
                    {"connecting", 11999},
                    {"connecting", 23999},
                    {"connecting", 44999},
                    {"offline", 44999}}))},
      {"a READY after a restart clears the grace",
       "tok",
       {.sockets = {{gw::Ready(), gw::Reconnect("0"), gw::Close(1000)}, {gw::Drop()}, {gw::Ready(), gw::Drop()}},
        .rest = {gw::Drop()}},
       3,
       Join(Join(Join(Join(Join(Join({"status connecting"}, ready), {"status connecting", "hook restart", "sleep 499"}),
                           Repeat({{"connecting", 1499}})),
                      Join({"status connecting"}, ready)),
                 {"status offline", "sleep 1499"}),
            Repeat({{"offline", 2999}}))},
      {"close 1012 restarts after 1 s plus below 2 s",
       "tok",
       {.sockets = {{gw::Ready(), gw::Close(1012)}}, .rest = {gw::Drop()}},
       1,
       Join(Join(Join({"status connecting"}, ready), {"status connecting", "hook restart", "sleep 2999"}),
            Repeat({{"connecting", 1499}}))},
      {"a negative after_ms restarts at the moment of receipt",
       "tok",
       {.sockets = {{gw::Ready(), gw::Reconnect("-2500"), gw::Close(1000)}}, .rest = {}},
       0,
       Join(Join({"status connecting"}, ready), {"status connecting", "hook restart", "sleep 499"})},
      {"invalid token ends the loop", "bad", {}, 0,
       {"status connecting", "status offline", "status unauthorized"}},
      {"account incomplete ends the loop", "tok", {.incomplete = true}, 0,
       {"status connecting", "status offline", "status incomplete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService svc;
    svc.ScriptGateway(c.script);
    EventLog log;
    // Declared before the Core, which is built with this clock and must not outlive it.
    VirtualClock clock(log, c.free_sleeps);
    {
      // The inner scope destroys the Core, and with it the loop, before the log is compared, so no
      // entry can arrive during the comparison.
      Core core(clock.Apply({.emit = log.Emit()}));
      LogHooks(core, log);
      CoreTestAccess::SetSession(core, svc.url(), c.token);
      core.StartGateway();
      // Waiting for a count rather than for a certain entry works for each case, since entries
      // such as "status connecting" repeat. The full comparison below then checks content and
      // order.
      ASSERT_TRUE(log.WaitSize(c.want.size())) << ::testing::PrintToString(log.Entries());
      // These cases end the loop instead of blocking in a sleep, so nothing holds back a wrong
      // further attempt. The pause gives such an attempt time to show up in the log.
      if (c.want.back().rfind("status ", 0) == 0) std::this_thread::sleep_for(200ms);  // nothing may follow
    }
    EXPECT_EQ(log.Entries(), c.want);
  }
}

TEST(Gateway, IdentifiesWithTokenClientAndCapabilities) {
  Live live({.token = "s3cret", .rest = {gw::Ready()}});
  // Replaces the "tok" that Live has set, before the loop starts, so that it matches the token in
  // the script.
  CoreTestAccess::SetSession(*live.core, live.svc.url(), "s3cret");
  live.core->StartGateway();
  ASSERT_TRUE(live.log.WaitFor("status online"));
  auto conn = live.svc.WaitForGateway(0);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->upgrade().target, "/api/v1/gateway");
  // The token travels in the IDENTIFY frame only; the upgrade request must not carry it as well.
  EXPECT_EQ(conn->upgrade().header("Authorization"), nullptr);
  EXPECT_EQ(Sent(live.svc).at(0), Json::parse(R"({"t":"IDENTIFY","d":{"token":"s3cret","client":"desktop",
                                                   "capabilities":["lazy_members","e2ee_voice","war_cry"]}})"));
}

TEST(Gateway, FramesGoWhereTheyBelong) {
  // The voice hook goes by the exact prefix "VOICE_": the bare prefix counts, while "VOICE",
  // "voice_offer" and "XVOICE_A" reach the page only. Text that is not JSON, an array, a missing
  // or numeric type and a binary message are dropped without ending the socket. RECONNECT is
  // consumed by the loop, and since the socket stays open here, no restart is logged either.
  Live live({.rest = {
                 gw::Ready("1.2.3"),
                 gw::Frame("VOICE_OFFER", R"({"sdp":"v=0","layers":3})"),
                 gw::Frame("VOICE_"),
                 gw::Frame("VOICE", "1"),
                 gw::Frame("voice_offer", "2"),
                 gw::Frame("XVOICE_A", "3"),
                 gw::Text("not json"),
                 gw::Text(R"(["t","d"])"),
                 gw::Text(R"({"d":{"no":"type"}})"),
                 gw::Text(R"({"t":7,"d":null})"),
                 gw::Binary(R"({"t":"BINARY","d":1})"),
                 gw::Reconnect("100"),
                 gw::Frame("DESKTOP_RELEASE", R"({"version":"1.3.0"})"),
                 gw::Frame("DESKTOP_RELEASE", R"({"version":""})"),
                 gw::Text(R"({"t":"NO_DATA"})"),
                 gw::Frame("MESSAGE_CREATE", R"({"id":"9","content":"hi"})"),
             }});
  live.core->StartGateway();
  // The last frame of the script serves as the marker: once it is logged, the frames before it
  // have been handled, including the ones that must leave no trace.
  ASSERT_TRUE(live.log.WaitFor("gw MESSAGE_CREATE"));
  live.End();
  // A voice frame goes to its hook before it goes to the page, and a release is reported before
  // the frame that carried it. The empty version produces the frame but no release entry.
  const std::vector<std::string> want = {
      "status connecting",
      "status online",
      "release 1.2.3",
      "gw READY",
      "hook ready",
      R"(voice VOICE_OFFER {"sdp":"v=0","layers":3})",
      "gw VOICE_OFFER",
      "voice VOICE_ null",
      "gw VOICE_",
      "gw VOICE",
      "gw voice_offer",
      "gw XVOICE_A",
      "release 1.3.0",
      "gw DESKTOP_RELEASE",
      "gw DESKTOP_RELEASE",
      "gw NO_DATA",
      "gw MESSAGE_CREATE",
  };
  EXPECT_EQ(live.log.Entries(), want);
  std::vector<Json> frames = live.log.Frames();
  // Only the "gw" entries count here, not statuses or hooks, so NO_DATA is at index 8 and
  // MESSAGE_CREATE at 9.
  ASSERT_EQ(frames.size(), 10u);
  // Keys stay in the service's order.
  EXPECT_EQ(Dump(frames[0]), R"({"t":"READY","d":{"desktop_release":"1.2.3","user":{"id":"1"}}})");
  // A frame without "d" is still valid and is passed on with an explicit null.
  EXPECT_EQ(Dump(frames[8]), R"({"t":"NO_DATA","d":null})");
  EXPECT_EQ(Dump(frames[9]), R"({"t":"MESSAGE_CREATE","d":{"id":"9","content":"hi"}})");
}

TEST(Gateway, SecondReadyIsOnlyAFrame) {
  Live live({.rest = {gw::Ready("2.0.0"), gw::Ready("2.0.1"), gw::Frame("DONE")}});
  // Presence and activity set before the start are kept and sent once the first READY arrives. The
  // second READY must not send them again, nor repeat the online status or the ready hook, though
  // its release version is still reported.
  live.core->SetPresence("idle");
  live.core->SetActivity("Chess", "icon.png");
  live.core->StartGateway();
  ASSERT_TRUE(live.log.WaitFor("gw DONE"));
  EXPECT_EQ(live.log.Entries(), (std::vector<std::string>{"status connecting", "status online", "release 2.0.0",
                                                          "gw READY", "hook ready", "release 2.0.1", "gw READY",
                                                          "gw DONE"}));
  // The index is zero-based, so 2 is the third message: IDENTIFY, PRESENCE, ACTIVITY.
  ASSERT_TRUE(live.svc.WaitForGatewayMessage(2));
  std::vector<Json> sent = Sent(live.svc);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Dump(sent[1]), R"({"t":"PRESENCE","d":{"status":"idle"}})");
  EXPECT_EQ(Dump(sent[2]), R"({"t":"ACTIVITY","d":{"name":"Chess","icon":"icon.png"}})");
}

TEST(Gateway, PresenceOnlineIsNotRepeatedAfterReady) {
  Live live({.rest = {gw::Ready()}});
  Core& core = *live.core;
  // "online" and an empty activity are what the service assumes anyway, so neither is sent after
  // READY. The first message after IDENTIFY is therefore the later "idle".
  core.SetPresence("online");
  core.SetActivity("", "");
  // A send without a connection fails at once and is not queued: the TYPING must be missing from
  // the three messages counted below.
  EXPECT_EQ(core.GatewaySend("TYPING", Json{{"channel_id", "1"}}).error().text(), "not connected");
  core.StartGateway();
  ASSERT_TRUE(live.log.WaitFor("status online"));
  core.SetPresence("idle");
  core.SetActivity("Go", "");
  ASSERT_TRUE(live.svc.WaitForGatewayMessage(2));
  std::vector<Json> sent = Sent(live.svc);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["t"], "IDENTIFY");
  EXPECT_EQ(Dump(sent[1]), R"({"t":"PRESENCE","d":{"status":"idle"}})");
  EXPECT_EQ(Dump(sent[2]), R"({"t":"ACTIVITY","d":{"name":"Go","icon":""}})");
}

TEST(Gateway, ReconnectClearsReadyButTheOldSocketStillSends) {
  // The script asks for a restart but never closes the socket, which keeps the client in the state
  // between the request and the close.
  Live live({.sockets = {{gw::Ready(), gw::Reconnect("60000")}}, .rest = {gw::Ready()}});
  Core& core = *live.core;
  EXPECT_FALSE(core.GatewayReady());
  core.StartGateway();
  ASSERT_TRUE(live.log.WaitFor("hook ready"));
  // The RECONNECT follows READY on the same socket; wait until it cleared readiness.
  for (int i = 0; i < 200 && core.GatewayReady(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(core.GatewayReady());
  // Readiness and the ability to send are separate: GatewayReady is already false, yet the open
  // socket still takes frames.
  ASSERT_TRUE(core.GatewaySend("VIEW", Json{{"guild_id", "1"}, {"channel_id", "2"}}).ok());
  auto msg = live.svc.WaitForGatewayMessage(1);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, R"({"t":"VIEW","d":{"guild_id":"1","channel_id":"2"}})");
  for (const auto& e : live.log.Entries()) EXPECT_NE(e, "gw RECONNECT");
}

// Real time: after the service asked for a restart (a RECONNECT with "after_ms", or
// close 1012 alone), the next socket opens no sooner than asked, and not much later.
TEST(Gateway, RestartsWaitTheirTimeForReal) {
  struct Case {
    std::string name;
    std::function<void(fake::GatewayConn&)> ask;
    // The bounds are the requested wait and that wait plus its largest jitter: 1500 to 1500 + 500
    // ms for RECONNECT, 1000 to 1000 + 2000 ms for close 1012.
    std::chrono::milliseconds least, most;
  };
  const Case cases[] = {
      {"RECONNECT after 1500 ms",
       [](fake::GatewayConn& c) {
         c.Send(R"({"t":"RECONNECT","d":{"after_ms":1500}})");
         c.Close(1000);
       },
       1500ms, 2000ms},
      {"close 1012", [](fake::GatewayConn& c) { c.Close(1012, "service restart"); }, 1000ms, 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Live live({.rest = {gw::Ready()}});
    live.core->StartGateway();
    ASSERT_TRUE(live.log.WaitFor("hook ready"));
    auto first = live.svc.WaitForGateway(0);
    ASSERT_TRUE(first);
    // Taken before the request goes out, so the measured time can only be longer than the client's
    // own wait. Taken afterwards, it could come out too short and fail the lower bound.
    Steady::time_point asked = Steady::now();
    c.ask(*first);
    ASSERT_TRUE(live.svc.WaitForGateway(1, 20s));
    auto waited = Steady::now() - asked;
    EXPECT_GE(waited, c.least);
    EXPECT_LT(waited, c.most + 5s);  // loose: a loaded machine may be slow to dial
    EXPECT_TRUE(live.log.WaitFor("hook ready", 2));
    // The first "connecting" after "online" announces the restart, the second belongs to the new
    // attempt. No "offline" appears between them, because the service asked for the break.
    EXPECT_EQ(live.log.Only("status "), (std::vector<std::string>{"status connecting", "status online",
                                                                  "status connecting", "status connecting",
                                                                  "status online"}));
    EXPECT_EQ(live.log.Only("hook restart").size(), 1u);
  }
}

TEST(Gateway, CloseReasonsThatEndTheLoop) {
  // Here the refusal comes after READY, as a close code with a reason, unlike the table's cases,
  // where the session never came online. Both still end in "offline" followed by the final status.
  struct Case {
    uint16_t code;
    std::string reason;
    std::string last;
  };
  const Case cases[] = {
      {4004, "session: invalid token (expired)", "status unauthorized"},
      {4003, "account incomplete", "status incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Live live({.rest = {gw::Ready(), gw::Close(c.code, c.reason)}});
    live.core->StartGateway();
    ASSERT_TRUE(live.log.WaitFor(c.last));
    live.End();
    EXPECT_EQ(live.log.Only("status "),
              (std::vector<std::string>{"status connecting", "status online", "status offline", c.last}));
    // Checked after End, so a single connection proves that the loop did not dial again before it
    // stopped.
    EXPECT_EQ(live.svc.Connections(), 1u);
  }
}

TEST(Gateway, MessageOverFourMiBEndsTheSocket) {
  // The limit is inclusive: a message of exactly 4194304 bytes is delivered, one byte more ends
  // the socket, and the frame behind it is never seen. The loss is treated as an ordinary failure,
  // with "offline" and a new attempt.
  Live live({.sockets = {{gw::Ready(), gw::Big(4 << 20), gw::Big((4 << 20) + 1), gw::Frame("NEVER")}},
             .rest = {gw::Ready()}});
  live.core->StartGateway();
  // 8 MiB through the sanitised build on a busy machine take a while.
  ASSERT_TRUE(live.log.WaitFor("gw READY", 2, 90s));
  std::vector<std::string> want = {"status connecting", "status online", "gw READY", "hook ready", "gw BIG",
                                   "status offline", "status connecting", "status online", "gw READY"};
  std::vector<std::string> got = live.log.Entries();
  // The loop is still running and may already have logged the second "hook ready", so the list is
  // cut to the expected length. The min keeps a shorter log from being padded with empty entries.
  got.resize(std::min(got.size(), want.size()));
  EXPECT_EQ(got, want);
  // The size given to Big is that of the whole message. The envelope {"t":"BIG","d":""} takes 18
  // bytes of it, which leaves 4 MiB - 18 for the string.
  EXPECT_EQ(live.log.Frames().at(1)["d"].get<std::string>().size(), (4u << 20) - 18);
}

// Frames nested far deeper than any the service sends (about 120 KB each, well under the
// message bound) are skipped like undecodable ones; the socket and its session stay.
TEST(Gateway, DeeplyNestedFramesAreSkippedAndTheClientStaysOnline) {
  // Each level opens with {"a": and is closed again at the end, so the text is well-formed JSON
  // and nothing but its depth can be the reason to skip it.
  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += R"({"a":)";
  objects += "0" + std::string(50000, '}');
  // One frame nests arrays, the other objects under a voice type, so the voice hook is covered
  // too: neither a "gw" nor a "voice" entry may appear for them.
  Live live({.rest = {gw::Ready(), gw::Frame("DEEP", std::string(60000, '[') + std::string(60000, ']')),
                      gw::Frame("VOICE_DEEP", objects), gw::Frame("AFTER")}});
  live.core->StartGateway();
  ASSERT_TRUE(live.log.WaitFor("gw AFTER"));
  EXPECT_TRUE(live.core->GatewayReady());
  live.End();
  EXPECT_EQ(live.log.Entries(),
            (std::vector<std::string>{"status connecting", "status online", "gw READY", "hook ready", "gw AFTER"}));
  EXPECT_EQ(live.svc.Connections(), 1u);
}

TEST(Gateway, HooksOnTheLoopThreadMaySend) {
  Live live({.rest = {gw::Ready(), gw::Frame("VOICE_OFFER", "{}")}});
  Core& core = *live.core;
  EventLog& log = live.log;
  // Replaces the logging hooks set by Live. Each entry is written only after GatewaySend has
  // returned, so a send that blocked when called from the loop's own thread would show as a
  // missing entry and fail the waits below.
  core.SetGatewayHooks(
      [&] { log.Add(core.GatewaySend("VOICE_STATE", Json{{"ready", true}}).ok() ? "sent ready" : "failed"); },
      nullptr);
  core.SetVoiceFrameHook([&](const std::string& t, const Json&) {
    log.Add(core.GatewaySend("VOICE_ANSWER", Json{{"to", t}}).ok() ? "sent answer" : "failed");
  });
  core.StartGateway();
  ASSERT_TRUE(log.WaitFor("sent answer"));
  EXPECT_TRUE(log.WaitFor("sent ready"));
  ASSERT_TRUE(live.svc.WaitForGatewayMessage(2));
  std::vector<Json> sent = Sent(live.svc);
  EXPECT_EQ(Dump(sent[1]), R"({"t":"VOICE_STATE","d":{"ready":true}})");
  EXPECT_EQ(Dump(sent[2]), R"({"t":"VOICE_ANSWER","d":{"to":"VOICE_OFFER"}})");
}

TEST(Gateway, SendsFromManyThreadsArriveWholeAndInOrder) {
  Live live({.rest = {gw::Ready()}});
  Core& core = *live.core;
  core.StartGateway();
  ASSERT_TRUE(live.log.WaitFor("status online"));
  // 8 × 50 = 400 frames follow the IDENTIFY at index 0, so index 400 is the last one to wait for.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&core, t] {
      for (int i = 0; i < kEach; ++i) {
        // The padding runs from 0 to 6000 bytes, so short and long frames compete for the socket.
        // If two sends mixed their bytes, the text would no longer parse or the numbers would not
        // fit.
        Json d = {{"thread", t}, {"seq", i}, {"pad", std::string(size_t(1000 * (i % 7)), 'x')}};
        EXPECT_TRUE(core.GatewaySend("TYPING", d).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(live.svc.WaitForGatewayMessage(kThreads * kEach));
  // Holds the next sequence number expected from each thread. Threads may interleave freely, but
  // within one thread a lost, repeated or swapped frame breaks the count.
  std::vector<int> next(kThreads, 0);
  for (const Json& m : Sent(live.svc)) {
    if (m["t"] != "TYPING") continue;
    int t = m["d"]["thread"].get<int>();
    EXPECT_EQ(m["d"]["seq"].get<int>(), next[t]++);
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST(Gateway, StopEndsABlockedReadAtOnceAndSaysNothingMore) {
  Live live({.rest = {gw::Ready()}});  // then silence: the loop sits in a read
  Core& core = *live.core;
  core.StartGateway();
  ASSERT_TRUE(live.log.WaitFor("hook ready"));
  Steady::time_point stopped = Steady::now();
  core.StopGateway();
  // Readiness and sending end as soon as StopGateway returns, without waiting for the loop's
  // thread to finish.
  EXPECT_FALSE(core.GatewayReady());
  EXPECT_EQ(core.GatewaySend("TYPING", Json::object()).error().text(), "not connected");
  live.End();  // waits for the loop
  EXPECT_LT(Steady::now() - stopped, 5s);
  // A deliberate stop logs no "status offline", in contrast to a socket that is lost.
  EXPECT_EQ(live.log.Entries(),
            (std::vector<std::string>{"status connecting", "status online", "gw READY", "hook ready"}));
}

TEST(Gateway, StopDuringTheWaitSaysNothingMore) {
  fake::FakeService svc;
  svc.ScriptGateway({.rest = {gw::Drop()}});
  EventLog log;
  // With no free sleeps the very first back-off blocks, so the stop meets a loop that is waiting
  // and not reading. Leaving the scope also shows that the wait can be interrupted, since the
  // Core's end waits for the loop.
  VirtualClock clock(log, 0);
  {
    Core core(clock.Apply({.emit = log.Emit()}));
    CoreTestAccess::SetSession(core, svc.url(), "tok");
    core.StartGateway();
    ASSERT_TRUE(log.WaitFor("sleep 1499"));
    core.StopGateway();
  }
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"status connecting", "status offline", "sleep 1499"}));
}

// A sign-out elsewhere (the token gone) while the loop runs: it dials no more, and every
// attempt fails with "no credentials" and shows "offline", backing off as any failure.
TEST(Gateway, ATokenRemovedWhileRunningStopsTheDialling) {
  fake::FakeService svc;
  svc.ScriptGateway({.rest = {gw::Ready(), gw::Drop()}});
  EventLog log;
  // Two sleeps pass and the third, 5999, blocks, which leaves room for exactly three failures: the
  // dropped socket and two attempts without a token.
  VirtualClock clock(log, 2);
  {
    Core core(clock.Apply({.emit = log.Emit()}));
    const std::string url = svc.url();
    core.SetGatewayHooks(
        [&] {
          // Runs inside the ready hook, while the socket is still open, so the token is gone
          // before the script drops the connection and the next attempt begins.
          CoreTestAccess::SetSession(core, url, "");
          log.Add("token removed");
        },
        nullptr);
    CoreTestAccess::SetSession(core, url, "tok");
    core.StartGateway();
    ASSERT_TRUE(log.WaitFor("sleep 5999"));
    EXPECT_FALSE(core.GatewayReady());
    EXPECT_EQ(core.GatewaySend("TYPING", Json::object()).error().text(), "not connected");
  }
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"status connecting", "status online", "gw READY", "token removed",
                                                     "status offline", "sleep 1499", "status connecting",
                                                     "status offline", "sleep 2999", "status connecting",
                                                     "status offline", "sleep 5999"}));
  // The later attempts show "connecting" and "offline" but never reach the service; only the first
  // socket was opened.
  EXPECT_EQ(svc.Connections(), 1u);
}

TEST(Gateway, StartReplacesTheRunningLoop) {
  Live live({.rest = {gw::Ready()}});
  Core& core = *live.core;
  core.StartGateway();
  ASSERT_TRUE(live.log.WaitFor("status online"));
  core.StartGateway();
  ASSERT_TRUE(live.log.WaitFor("status online", 2));
  ASSERT_TRUE(live.svc.WaitForGateway(1));
  ASSERT_TRUE(core.GatewaySend("TYPING", Json{{"channel_id", "5"}}).ok());
  // Index 2, because each of the two loops has sent its own IDENTIFY first.
  auto msg = live.svc.WaitForGatewayMessage(2);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, R"({"t":"TYPING","d":{"channel_id":"5"}})");
  // Only one socket stays: the first one was closed by its stopped loop.
  EXPECT_EQ(live.svc.GatewayMessages().size(), 3u);
  // The replaced loop adds no "offline": like any deliberate stop, it ends silently, and the new
  // loop starts with "connecting".
  EXPECT_EQ(live.log.Only("status "),
            (std::vector<std::string>{"status connecting", "status online", "status connecting", "status online"}));
}

// The client's end of a TCP connection to 127.0.0.1:port, among this process's sockets;
// -1 when there is none.
int ClientSocketTo(uint16_t port) {
  // Starts after the three standard streams. getpeername fails on descriptors that are closed or
  // not connected sockets, so those are passed over. The fake's own end of the connection does not
  // match, since its peer port is the client's. With several matches the lowest descriptor is
  // returned.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

int IntOption(int fd, int level, int name) {
  // -1 also stands for a failed read, so an option that could not be read never equals the
  // expected 1 or 30.
  int value = -1;
  socklen_t len = sizeof value;
  return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// Read on the live socket: frames go out at once (no Nagle delay behind an unacknowledged
// one), and TCP keep-alive probes run.
TEST(Gateway, TheLiveSocketSendsAtOnceAndKeepsAlive) {
  Live live({.rest = {gw::Ready()}});
  live.core->StartGateway();
  ASSERT_TRUE(live.log.WaitFor("status online"));
  int fd = ClientSocketTo(live.svc.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // In seconds: the connection may be idle this long before the first probe is sent.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
}

// A service that upgraded, said READY and then nothing more (not even to pings), as over
// a half-open connection: the socket is given up after the idle limit and dialled again.
TEST(Gateway, ASilentGatewayIsGivenUpAndDialledAgain) {
  fake::FakeService svc;
  svc.ScriptGateway({.sockets = {{gw::Ready(), gw::Silence()}}, .rest = {gw::Ready()}});
  EventLog log;
  // A short limit keeps the test quick. There is no virtual clock here, so both the limit and the
  // back-off after it pass in real time.
  Core core({.emit = log.Emit(), .gw_idle_limit = std::chrono::milliseconds(600)});
  CoreTestAccess::SetSession(core, svc.url(), "tok");
  core.StartGateway();
  ASSERT_TRUE(log.WaitFor("status online", 2));
  // Silence counts as a failure and not as a requested restart, so "offline" is shown before the
  // next attempt.
  EXPECT_EQ(log.Only("status "), (std::vector<std::string>{"status connecting", "status online", "status offline",
                                                           "status connecting", "status online"}));
  EXPECT_TRUE(svc.WaitForGateway(1));
}

// Every way the gateway is stopped closes its socket with status 1000, which the
// service reads; quitting waits for that before the process goes.
TEST(Gateway, StoppingClosesWithStatus1000) {
  struct Case {
    std::string name;
    std::function<void(Core&)> stop;
  };
  const Case cases[] = {
      {"sign-out", [](Core& c) { c.Logout(); }},
      {"environment switch", [](Core& c) { ASSERT_TRUE(c.SwitchEnvironment("staging").ok()); }},
      {"account deletion", [](Core& c) { ASSERT_TRUE(c.DeleteAccount("pw").ok()); }},
      {"quit", [](Core& c) {
         c.StopGateway();
         // StopGateway only asks the loop to end. This wait gives the close frame time to go out
         // and must succeed within its limit.
         EXPECT_TRUE(c.WaitForGatewayEnd(std::chrono::seconds(10)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService svc;
    svc.ScriptGateway({.rest = {gw::Ready()}});
    // Account deletion calls this route and has to succeed; without the answer the case would fail
    // before the gateway's close is looked at.
    svc.Route("DELETE", "/api/v1/account", [](const fake::Request&) { return fake::Json(200, "{}"); });
    orvy::testing::TempDir dir;
    const std::string folder = dir.path().string();
    EventLog log;
    // Credentials stay in memory, and the only environment variable the Core sees is its
    // configuration folder, set to the temporary one, so the machine's real settings play no part.
    // The folder string is declared earlier because the returned pointer refers to it.
    Core core({.emit = log.Emit(),
               .credentials = std::make_shared<MemoryCredentialStore>(),
               .getenv = [&folder](const char* name) -> const char* {
                 return std::string_view(name) == "ORVY_CONFIG_DIR" ? folder.c_str() : nullptr;
               },
               .environments = Environments{{"staging", "http://127.0.0.1:1"}}});
    CoreTestAccess::SetSession(core, svc.url(), "tok");
    core.StartGateway();
    ASSERT_TRUE(log.WaitFor("status online"));
    // An ASSERT that fails inside one of these lambdas returns from the lambda only, so the close
    // status is still checked afterwards.
    c.stop(core);
    // The service records a close as it arrives: after quitting's wait it has it already.
    EXPECT_EQ(svc.WaitForGatewayClose(0, c.name == "quit" ? 0s : 10s), 1000);
  }
}

// The log tells what the gateway did, in words, and never shows the token.
TEST(Gateway, TheLogSaysWhatHappenedWithoutTheToken) {
  const std::string token = "s3cret-session-token";
  ::testing::internal::CaptureStderr();
  {
    // The scope ends the Core before stderr is read, so the output of the loop's last steps is
    // included.
    Live live({.token = token, .sockets = {{gw::Ready(), gw::Drop()}}, .rest = {gw::Ready()}});
    CoreTestAccess::SetSession(*live.core, live.svc.url(), token);
    live.core->StartGateway();
    ASSERT_TRUE(live.log.WaitFor("status online", 2));
    live.core->StopGateway();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // Fragments are searched because the port and the exact wait vary: the first back-off is 1 s
  // plus less than half a second, so its text starts with "1.".
  for (const char* line : {"gateway: online at http://127.0.0.1:", "; connecting again in 1.", "gateway: stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
  }
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(Gateway, SecureGatewayTrustsOnlyTheRightCertificate) {
  struct Case {
    std::string cert_host;
    std::string want;
  };
  for (const Case& c : {Case{"127.0.0.1", "status online"}, Case{"other.example", "status offline"}}) {
    SCOPED_TRACE(c.cert_host);
    Live live({.rest = {gw::Ready()}}, {.tls = true, .tls_host = c.cert_host});
    live.core->StartGateway();
    ASSERT_TRUE(live.log.WaitFor(c.want));
    // With the wrong certificate no message may have arrived at all, which means the IDENTIFY and
    // its token were never sent.
    EXPECT_EQ(live.svc.GatewayMessages().empty(), c.want == "status offline");
  }
}

}  // namespace
}  // namespace orvy::core
