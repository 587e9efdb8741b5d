// Presence and the running game: the watchers of App on an injected idle time, a stand-in
// game finder and tickers stepped by hand, seen where the frames land (the fake chat
// service's gateway) and where the page looks (its events and operations).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/core_test_access.h"
#include "fake_service/fake_service.h"
#include "fake_service/gateway_script.h"
#include "media/sides/absent_sides.h"
#include "platform/fake_awake.h"
#include "platform/fake_game_finder.h"
#include "shell_run.h"
#include "step_ticker.h"

namespace orvy::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::ShellRun;
using testing::StepTicker;

const std::string kGame = "/home/u/.steam/steamapps/common/FakeGame/fakegame";

// The engine's audio side, telling of the microphone-cleaned flag.
class MicAudio final : public media::AbsentAudio {
 public:
  MicAudio(media::EngineServices& s, testing::Journal* j) : AbsentAudio(s), j_(j) {}
  void SetMicCleaned(bool cleaned) override { j_->Add(cleaned ? "mic cleaned" : "mic not cleaned"); }

 private:
  testing::Journal* j_;
};

// App with its own watchers on the stand-ins, connected to the fake service's gateway.
class Watched : public ::testing::Test {
 protected:
  std::unique_ptr<ShellRun> Start(std::map<std::string, std::string> files = {}) {
    auto run = std::make_unique<ShellRun>(std::vector<std::string>{}, std::map<std::string, std::string>{}, files,
                                          [this](Launch& l) {
                                            l.deps.watchers = nullptr;
                                            l.deps.awake = std::make_shared<platform::FakeInhibitor>();
                                            l.deps.since_input = [this] { return idle.load(); };
                                            l.deps.game_finder = [this] {
                                              return std::make_unique<platform::FakeGameFinder>(finder);
                                            };
                                            l.deps.ticker = tickers.Maker();
                                            l.deps.engine.audio = [this](media::EngineServices& s) {
                                              return std::make_unique<MicAudio>(s, &mic);
                                            };
                                          });
    svc.ScriptGateway({.rest = {fake::gw::Ready()}});
    core::CoreTestAccess::SetSession(run->app().core(), svc.url(), "tok");
    run->app().core().StartGateway();
    for (int i = 0; i < 1000 && !run->app().core().GatewayReady(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(run->app().core().GatewayReady());
    return run;
  }
  StepTicker& Presence() { return *tickers.Get(kPresenceEvery); }
  StepTicker& Games() { return *tickers.Get(kGameEvery); }
  // Gateway message n (0 is the IDENTIFY).
  std::string Sent(size_t n) { return svc.WaitForGatewayMessage(n).value_or("nothing"); }
  void Running(const std::string& path) {
    std::lock_guard lock(finder->mu);
    finder->running = path;
  }
  int Described() {
    std::lock_guard lock(finder->mu);
    return finder->described;
  }
  std::vector<std::string> GameEvents(ShellRun& run) {
    std::vector<std::string> out;
    for (const auto& e : run.desktop()->events()) {
      if (e.name == "activity:game") out.push_back(e.json);
    }
    return out;
  }

  fake::FakeService svc;
  std::atomic<double> idle{0};
  std::shared_ptr<platform::FakeGameFinder::State> finder = std::make_shared<platform::FakeGameFinder::State>();
  testing::StepTickers tickers;
  testing::Journal mic;
};

TEST_F(Watched, PresenceGoesIdleAtFiveMinutesAndBackAtTheNextTick) {
  auto run = Start();
  // Constant input, then 299 s without: nothing is sent, so the first frame after the
  // IDENTIFY is the idle one.
  for (double s : {0.0, 1.0, 120.0, 299.0, 299.9}) {
    idle = s;
    ASSERT_TRUE(Presence().Step()) << s;
  }
  idle = 300;
  ASSERT_TRUE(Presence().Step());
  EXPECT_EQ(Sent(1), R"({"t":"PRESENCE","d":{"status":"idle"}})");
  // Still away: nothing more; then input, and "online" at the next tick.
  idle = 900;
  ASSERT_TRUE(Presence().Step());
  idle = 0.2;
  ASSERT_TRUE(Presence().Step());
  EXPECT_EQ(Sent(2), R"({"t":"PRESENCE","d":{"status":"online"}})");
  idle = 3;
  ASSERT_TRUE(Presence().Step());
  idle = 301;
  ASSERT_TRUE(Presence().Step());
  EXPECT_EQ(Sent(3), R"({"t":"PRESENCE","d":{"status":"idle"}})");
  EXPECT_EQ(svc.GatewayMessages().size(), 4u);
}

TEST_F(Watched, TheGameIsDescribedOnceAndSharedUnlessSwitchedOff) {
  auto run = Start();
  ASSERT_TRUE(Games().WaitFor(1));
  {
    std::lock_guard lock(finder->mu);
    finder->looks[kGame] = platform::GameLook{"Fake Game", "PNG"};
  }
  Running(kGame);
  ASSERT_TRUE(Games().Step());
  const std::string game = R"({"name":"Fake Game","icon":"UE5H"})";
  EXPECT_EQ(Sent(1), R"({"t":"ACTIVITY","d":{"name":"Fake Game","icon":"UE5H"}})");
  EXPECT_EQ(run->Call("RunningGame").dump(), R"({"result":)" + game + "}");
  EXPECT_EQ(GameEvents(*run), std::vector<std::string>{game});
  // The same game again and again: described once, told once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Games().Step());
  EXPECT_EQ(Described(), 1);
  {
    std::lock_guard lock(finder->mu);
    EXPECT_EQ(finder->last_previous, kGame);
  }

  // Off: the service hears of no game at once, without a tick; the page still has it.
  int waits = Games().waits();
  EXPECT_EQ(run->Call("SetShareActivity", ordered_json::array({false})).dump(), R"({"result":null})");
  EXPECT_EQ(Sent(2), R"({"t":"ACTIVITY","d":{"name":"","icon":""}})");
  ASSERT_TRUE(Games().WaitFor(waits + 1));
  EXPECT_EQ(run->Call("ShareActivity").dump(), R"({"result":false})");
  EXPECT_EQ(run->Call("RunningGame").dump(), R"({"result":)" + game + "}");
  ASSERT_TRUE(Games().Step());
  // On again: the game goes out at once.
  waits = Games().waits();
  EXPECT_EQ(run->Call("SetShareActivity", ordered_json::array({true})).dump(), R"({"result":null})");
  EXPECT_EQ(Sent(3), R"({"t":"ACTIVITY","d":{"name":"Fake Game","icon":"UE5H"}})");
  ASSERT_TRUE(Games().WaitFor(waits + 1));
  EXPECT_EQ(run->Call("ShareActivity").dump(), R"({"result":true})");
  EXPECT_EQ(Described(), 1);

  // The game ends: the page gets null, the service an empty activity.
  Running("");
  ASSERT_TRUE(Games().Step());
  EXPECT_EQ(Sent(4), R"({"t":"ACTIVITY","d":{"name":"","icon":""}})");
  EXPECT_EQ(run->Call("RunningGame").dump(), R"({"result":null})");
  EXPECT_EQ(GameEvents(*run), (std::vector<std::string>{game, "null"}));
  EXPECT_EQ(svc.GatewayMessages().size(), 5u);
}

// The first look waits for the page: the window's opening does not wait for the display
// server and the game's files, and a game already running is known once the page has had
// its first answer, without a tick.
TEST_F(Watched, TheFirstLookForAGameComesWithThePagesFirstAnswer) {
  {
    std::lock_guard lock(finder->mu);
    finder->looks[kGame] = platform::GameLook{"Fake Game", "PNG"};
  }
  Running(kGame);
  auto run = Start();
  ASSERT_TRUE(Games().WaitFor(1));
  {
    std::lock_guard lock(finder->mu);
    EXPECT_EQ(finder->asked, 0) << "looked before the page was up";
  }
  EXPECT_EQ(run->Call("ShareActivity").dump(), R"({"result":true})");
  ASSERT_TRUE(Games().WaitFor(2));
  EXPECT_EQ(Sent(1), R"({"t":"ACTIVITY","d":{"name":"Fake Game","icon":"UE5H"}})");
  {
    std::lock_guard lock(finder->mu);
    EXPECT_EQ(finder->asked, 1);
  }
}

TEST_F(Watched, WithSharingOffFromTheStartThePageGetsTheGameAndTheServiceNothing) {
  auto run = Start({{"app.json", R"({"share_activity":false})"}});
  ASSERT_TRUE(Games().WaitFor(1));
  {
    std::lock_guard lock(finder->mu);
    finder->looks[kGame] = platform::GameLook{"Fake Game", ""};
  }
  Running(kGame);
  ASSERT_TRUE(Games().Step());
  // No icon: the key is left out.
  EXPECT_EQ(GameEvents(*run), std::vector<std::string>{R"({"name":"Fake Game"})"});
  EXPECT_EQ(run->Call("SetShareActivity", ordered_json::array({true})).dump(), R"({"result":null})");
  // The first frame after the IDENTIFY: nothing went out while sharing was off.
  EXPECT_EQ(Sent(1), R"({"t":"ACTIVITY","d":{"name":"Fake Game","icon":""}})");
  // A bad switch stores nothing.
  EXPECT_EQ(run->Call("SetShareActivity", ordered_json::array({"no"})).dump(),
            R"({"error":{"message":"SetShareActivity: argument 1 (on) must be a boolean"}})");
  EXPECT_EQ(run->Call("ShareActivity").dump(), R"({"result":true})");
}

TEST_F(Watched, FixedAnswersAndTheOverlaySettings) {
  auto run = Start({{"app.json", R"({"zeta":1,"auto_update":false})"}});
  struct Case {
    const char* op;
    ordered_json args;
    const char* reply;
  } cases[] = {
      {"OverlaySupported", ordered_json::array(), R"({"result":false})"},
      {"OverlaySettings", ordered_json::array(), R"({"result":{"on":true,"who":"all","names":"always","opacity":50}})"},
      {"SetOverlaySettings", ordered_json::array({{{"on", false}, {"who", "all"}, {"names", "always"}, {"opacity", 5}}}),
       R"({"result":null})"},
      {"OverlaySettings", ordered_json::array(), R"({"result":{"on":false,"who":"all","names":"always","opacity":10}})"},
      {"SetOverlaySettings",
       ordered_json::array({{{"on", true}, {"who", "speaking"}, {"names", "never"}, {"opacity", 250}}}),
       R"({"result":null})"},
      {"OverlaySettings", ordered_json::array(),
       R"({"result":{"on":true,"who":"speaking","names":"never","opacity":100}})"},
      // Malformed settings: the argument's error, nothing stored.
      {"SetOverlaySettings", ordered_json::array({{{"on", "yes"}}}),
       R"({"error":{"message":"SetOverlaySettings: argument 1 (settings) must be an object whose \"on\" is a boolean"}})"},
      {"SetOverlaySettings", ordered_json::array({{{"opacity", 50.5}}}),
       R"({"error":{"message":"SetOverlaySettings: argument 1 (settings) must be an object whose \"opacity\" is an integer"}})"},
      {"SetOverlaySettings", ordered_json::array({"on"}),
       R"({"error":{"message":"SetOverlaySettings: argument 1 (settings) must be an object"}})"},
      {"OverlaySettings", ordered_json::array(),
       R"({"result":{"on":true,"who":"speaking","names":"never","opacity":100}})"},
      {"OverlayPreview", ordered_json::array({ordered_json::object(), ordered_json::object(), ordered_json::array(), 2}),
       R"({"error":{"message":"this system has no in-game overlay"}})"},
      {"Autostart", ordered_json::array(), R"({"result":{"supported":false,"on":false}})"},
      {"SetAutostart", ordered_json::array({true}), R"({"error":{"message":"starting with the system is Windows-only"}})"},
      {"NoiseBroadcast", ordered_json::array(),
       R"({"result":{"installed":false,"running":false,"cleaning":false,"mic":"","on_its_mic":false,"cleaned":false}})"},
      {"OpenBroadcast", ordered_json::array(), R"({"error":{"message":"NVIDIA Broadcast is for Windows"}})"},
      {"RestartAsAdmin", ordered_json::array(),
       R"({"error":{"message":"restarting as administrator is a Windows matter"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run->Call(c.op, c.args).dump(), c.reply) << c.op << " " << c.args.dump();
  EXPECT_EQ(mic.lines(), std::vector<std::string>{"mic not cleaned"});
  // The other keys stay; "all" is not stored, false is.
  std::ifstream in(run->config_dir() + "/app.json");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, R"({"auto_update":false,"overlay":true,"overlay_who":"speaking","overlay_names":"never",)"
                  R"("overlay_opacity":100,"zeta":1})");
}

TEST_F(Watched, TheOverlayRoomIsKeptInTheFollowersRecord) {
  auto run = Start();
  ordered_json room = {{"channel_id", "7"},
                       {"me", "1"},
                       {"people",
                        {{{"id", "1"}, {"name", "Ann"}, {"muted", true}, {"live", true}},
                         {{"id", "2"}, {"initials", "BO"}, {"deafened", true}}}}};
  EXPECT_EQ(run->Call("SetOverlayRoom", ordered_json::array({room})).dump(), R"({"result":null})");
  OverlayRoom kept = run->app().follower().Room();
  EXPECT_EQ(kept.channel_id, "7");
  EXPECT_EQ(kept.me, "1");
  ASSERT_EQ(kept.people.size(), 2u);
  EXPECT_EQ(kept.people[0].name, "Ann");
  EXPECT_TRUE(kept.people[0].muted && kept.people[0].live && !kept.people[0].deafened);
  EXPECT_EQ(kept.people[1].initials, "BO");
  EXPECT_TRUE(kept.people[1].deafened);
  // Malformed rooms: the argument's error, the room kept stays.
  for (const ordered_json& bad : {ordered_json("room"), ordered_json{{"people", "all"}},
                                  ordered_json{{"people", {{{"muted", "yes"}}}}}, ordered_json{{"channel_id", 7}}}) {
    ordered_json reply = run->Call("SetOverlayRoom", ordered_json::array({bad}));
    EXPECT_TRUE(reply.contains("error")) << bad.dump();
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("SetOverlayRoom: argument 1 (room) must be"))
        << reply.dump();
  }
  EXPECT_EQ(run->app().follower().Room().people.size(), 2u);
}

}  // namespace
}  // namespace orvy::shell
