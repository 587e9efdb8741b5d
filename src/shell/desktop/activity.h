// Presence and the running game: what the client tells the service about the user without
// being asked. Two watchers, each a thread of its own for the whole run:
//   presence  every 5 s: "online", or "idle" after 300 s without input; sent on a change only;
//   game      every 15 s, or at once on a token: finds the running game, describes it when
//             the path changes, hands it to App (the page's "activity:game") and, unless the
//             user turned sharing off, to the service as the activity.
// Each watcher's pass is a plain object (PresenceWatch, GameWatch) that tests drive; the
// threads, their tickers and the finder are injected.
//
// Locks: ActivityWatchers::mu_ guards threads_, tickers_ and stopped_; it is a leaf and never
// held while a pass runs or a thread is joined.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "media/base/engine_values.h"
#include "platform/game_finder.h"

namespace orvy::shell {

inline constexpr std::chrono::milliseconds kPresenceEvery = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kGameEvery = std::chrono::seconds(15);
inline constexpr int kGameIconSize = 32;

// "online" below 300 s without input, else "idle".
std::string PresenceFor(double idle_s);

// What a watcher waits on between passes: the next tick of its period, or a token put in
// early. The tokens are a queue of one: a second token while one waits is dropped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Until the next tick or a token; false once stopped.
  virtual bool Wait() = 0;
  // Puts a token without waiting.
  virtual void Wake() = 0;
  // Ends the waits, now and later. Idempotent.
  virtual void Stop() = 0;
};
using TickerMaker = std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds period)>;
// Ticks by the steady clock, the first a period after it is made.
std::unique_ptr<Ticker> ClockTicker(std::chrono::milliseconds period);

// The page's view of the running game.
struct Game {
  std::string name;
  std::string icon;  // a 32 × 32 PNG in standard Base64, or ""
};
// {"name", "icon"}, "icon" left out when empty.
nlohmann::ordered_json GameJson(const Game& game);

// What App keeps of the running game.
struct Playing {
  std::string exe;  // the game's program path, "" when none
  Game game;
};

// Marks the windows of the game's program among share sources ("game" = true): those whose
// program path equals `exe` without regard to letter case. Nothing when `exe` is "".
void MarkGame(const std::string& exe, std::vector<media::ShareSource>& sources);
// Among the marked sources, the one with the largest width × height (the first of equal
// ones); none when no source is marked.
const media::ShareSource* LargestGameSource(const std::vector<media::ShareSource>& sources);

class PresenceWatch {
 public:
  PresenceWatch(std::function<double()> since_input, std::function<void(const std::string&)> set_presence)
      : since_input_(std::move(since_input)), set_presence_(std::move(set_presence)) {}
  void Pass();

 private:
  std::function<double()> since_input_;
  std::function<void(const std::string&)> set_presence_;
  std::string last_ = "online";  // nothing is sent for the start
};

class GameWatch {
 public:
  struct Hooks {
    // The activity preference, read at every pass.
    std::function<bool()> share_activity;
    // Keeps what is played and tells the page; called on a change of the path only.
    std::function<void(const Playing&)> played;
    std::function<void(const std::string& name, const std::string& icon)> set_activity;
    std::function<void(const std::string& line)> log;  // Logf when empty
  };
  GameWatch(platform::GameFinder& finder, Hooks hooks) : finder_(finder), hooks_(std::move(hooks)) {}
  void Pass();

 private:
  platform::GameFinder& finder_;
  Hooks hooks_;
  std::string seen_;  // the path last seen
  Game game_;         // its description
  std::string sent_;  // the path last told to the service
};

struct ActivityDeps {
  std::function<double()> since_input;
  std::function<void(const std::string&)> set_presence;
  // Made on the game watcher's thread, used there alone.
  std::function<std::unique_ptr<platform::GameFinder>()> finder;
  GameWatch::Hooks game;
  TickerMaker ticker;  // ClockTicker when empty
};

// The two watchers' threads.
class ActivityWatchers {
 public:
  explicit ActivityWatchers(ActivityDeps deps);
  ~ActivityWatchers();
  ActivityWatchers(const ActivityWatchers&) = delete;
  ActivityWatchers& operator=(const ActivityWatchers&) = delete;

  // Starts both, presence first. Once; nothing after Stop. The game watcher's first look
  // waits for a token or its first tick.
  void Start();
  // A token for the game watcher (App's activityWake: a look now, and the first one once the
  // page is up); nothing before Start.
  void WakeGame();
  // Ends both after the pass they are in and waits for them. Idempotent.
  void Stop();

 private:
  ActivityDeps deps_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Ticker> presence_ticker_, game_ticker_;
  bool started_ = false, stopped_ = false;
};

}  // namespace orvy::shell
