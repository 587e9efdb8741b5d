// The game watcher's pass on a stand-in finder, the marking of the game's windows among
// share sources, and GameShareSource on a stand-in engine.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "ops_fixture.h"
#include "platform/fake_game_finder.h"
#include "shell/desktop/activity.h"

namespace orvy::shell {
namespace {

using platform::FakeGameFinder;

// Each pass is compared with the one before. A new path is described, logged and told to the page,
// and the service hears of the game only while sharing is on. The order within a pass is log,
// page, service.
TEST(GameWatch, DescribesOnAChangeOfPathAndTellsInTheOrder) {
  auto state = std::make_shared<FakeGameFinder::State>();
  // The quotes in the name show that the log line keeps them as they are while the JSON escapes
  // them. The icon is sent as base64: the byte "P" becomes "UA==".
  state->looks["/g/a"] = {"A \"1\"", "P"};
  state->looks["/g/b"] = {"B", ""};
  FakeGameFinder finder(state);
  std::vector<std::string> told;
  bool share = true;
  GameWatch watch(finder, GameWatch::Hooks{
                              .share_activity = [&] { return share; },
                              .played = [&](const Playing& p) {
                                told.push_back("page " + p.exe + " " + (p.exe.empty() ? "null" : GameJson(p.game).dump()));
                              },
                              .set_activity = [&](const std::string& name,
                                                  const std::string& icon) { told.push_back("service " + name + "|" + icon); },
                              .log = [&](const std::string& line) { told.push_back("log " + line); },
                          });
  // The watch keeps its state from row to row. Turning sharing off clears the service without
  // telling the page. A game that starts meanwhile reaches the service once sharing is on again,
  // without being described anew, and a game that ends with sharing off would leave nothing to
  // clear.
  struct Step {
    std::string running;
    bool share;
    std::vector<std::string> told;
  } steps[] = {
      {"", true, {}},
      {"/g/a", true,
       {R"(log activity: playing "A \"1\"")", R"(page /g/a {"name":"A \"1\"","icon":"UA=="})", "service A \"1\"|UA=="}},
      {"/g/a", true, {}},
      {"/g/a", false, {"service |"}},
      {"/g/b", false, {"log activity: playing \"B\"", R"(page /g/b {"name":"B"})"}},
      {"/g/b", true, {"service B|"}},
      {"", true, {"log activity: no game", "page  null", "service |"}},
      {"", false, {}},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(++n);
    state->running = s.running;
    share = s.share;
    told.clear();
    watch.Pass();
    EXPECT_EQ(told, s.told);
  }
  // Once for each path, although /g/a ran in three passes and /g/b in two.
  EXPECT_EQ(state->described, 2);
}

TEST(Presence, FiveMinutesWithoutInputIsIdle) {
  EXPECT_EQ(PresenceFor(0), "online");
  EXPECT_EQ(PresenceFor(299.999), "online");
  // The limit itself counts as idle: 5 * 60 = 300 seconds.
  EXPECT_EQ(PresenceFor(300), "idle");
  EXPECT_EQ(PresenceFor(1e9), "idle");
}

// The title keeps its default, which is why the expected reply shows it blank.
media::ShareSource Window(std::string id, std::string exe, int w, int h, std::string kind = "window") {
  media::ShareSource s;
  s.id = std::move(id);
  s.kind = std::move(kind);
  s.exe = std::move(exe);
  s.width = w;
  s.height = h;
  return s;
}

// Page operations run on a context whose engine is the fake. The game's path is read through a
// function at each call, so a test changes exe_ between calls.
class GameSources : public ops::OpsFixture, public ::testing::Test {
 protected:
  GameSources() {
    ctx_.engine = &engine_;
    ctx_.game_exe = [this] { return exe_; };
  }
  // Calls the operation without arguments and folds a failure into the text, so one comparison
  // covers both outcomes.
  std::string Reply(const std::string& op) {
    Result<std::string> r = Call(op, "[]");
    return r.ok() ? *r : "error: " + r.error().text();
  }
  testing::FakeEngine engine_;
  std::string exe_;
};

TEST_F(GameSources, TheLargestWindowOfTheGameWithoutRegardToCase) {
  const std::string game = "/Games/steamapps/common/FakeGame/fakegame";
  // Size is width times height: window:1 has 307200 pixels, window:2 and window:4 both 480000, and
  // the first of equals wins. window:3 is larger but belongs to another program.
  engine_.answers().sources = std::vector<media::ShareSource>{
      Window("display:0", game, 1920, 1080, "display"),  // a display is never the game's
      Window("window:1", game, 640, 480),
      Window("window:2", "/games/STEAMAPPS/common/fakegame/FAKEGAME", 800, 600),
      Window("window:3", "/usr/bin/other", 3000, 3000),
      Window("window:4", game, 600, 800),  // as large as window:2, later
  };
  // No game: null, and the engine is not asked.
  EXPECT_EQ(Reply("GameShareSource"), "null");
  EXPECT_TRUE(engine_.calls().empty());

  exe_ = game;
  EXPECT_EQ(Reply("GameShareSource"), R"({"id":"window:2","kind":"window","title":"","width":800,"height":600,"game":true})");
  // The list marks the game's windows.
  auto listed = nlohmann::json::parse(Reply("ShareSources"));
  std::vector<std::string> marked;
  // The default covers entries that carry no mark. Size plays no part here, so all three windows
  // of the game are marked.
  for (const auto& s : listed) {
    if (s.value("game", false)) marked.push_back(s["id"]);
  }
  EXPECT_EQ(marked, (std::vector<std::string>{"window:1", "window:2", "window:4"}));

  // A game without a window among the sources gives null, not an error.
  exe_ = "/usr/bin/nothing-shown";
  EXPECT_EQ(Reply("GameShareSource"), "null");
  exe_ = game;
  // The path is set again first, since without a game the engine would not be asked. The page gets
  // the error's kind, not the text "no right".
  engine_.answers().sources = orvy::Error("no right", ErrorKind::screen_permission);
  EXPECT_EQ(Reply("GameShareSource"), "error: screen_permission");
}

}  // namespace
}  // namespace orvy::shell
