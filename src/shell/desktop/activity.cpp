/*
 * Turns two readings, the seconds since the last input and the path of the running game, into
 * presence and activity calls made on a change. ActivityWatchers runs two threads, and each loops
 * on its ticker's Wait and then a Pass of its own watch object. What was last reported lives in
 * those objects, used by one thread alone, so it needs no lock. The threads read deps_, which is
 * why the destructor joins them through Stop.
 */
#include "shell/desktop/activity.h"

#include <strings.h>

#include <condition_variable>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"

namespace orvy::shell {

namespace {

constexpr double kIdleAfterS = 300;

class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::milliseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait() override {
    std::unique_lock lock(mu_);
    for (;;) {
      // Checked before the token, so a wake still waiting when Stop comes starts no further pass.
      if (stopped_) return false;
      // Taking a token leaves next_ alone: an early wake adds a pass and does not put off the
      // periodic one.
      if (token_) {
        token_ = false;
        return true;
      }
      auto now = std::chrono::steady_clock::now();
      // With a 5 s period, next_ at 5 s and a pass that ran until 17 s, next_ moves through 10 and
      // 15 to 20, and one tick is returned.
      if (now >= next_) {
        // Ticks missed while a pass ran are dropped, not made up in a burst.
        while (next_ <= now) next_ += period_;
        return true;
      }
      cv_.wait_until(lock, next_);
    }
  }
  void Wake() override {
    {
      std::lock_guard lock(mu_);
      token_ = true;
    }
    cv_.notify_all();
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::milliseconds period_;
  std::mutex mu_;  // guards next_, token_, stopped_
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;
  bool token_ = false;
  bool stopped_ = false;
};

}  // namespace

std::string PresenceFor(double idle_s) { return idle_s < kIdleAfterS ? "online" : "idle"; }

std::unique_ptr<Ticker> ClockTicker(std::chrono::milliseconds period) { return std::make_unique<SteadyTicker>(period); }

nlohmann::ordered_json GameJson(const Game& game) {
  nlohmann::ordered_json j = {{"name", game.name}};
  if (!game.icon.empty()) j["icon"] = game.icon;
  return j;
}

void MarkGame(const std::string& exe, std::vector<media::ShareSource>& sources) {
  if (exe.empty()) return;
  for (media::ShareSource& s : sources) {
    // Letter case only: the same file may be named through a folder of another spelling.
    if (s.kind == "window" && s.exe.size() == exe.size() && ::strcasecmp(s.exe.c_str(), exe.c_str()) == 0) {
      s.game = true;
    }
  }
}

const media::ShareSource* LargestGameSource(const std::vector<media::ShareSource>& sources) {
  const media::ShareSource* best = nullptr;
  // Below zero, so a marked source with an area of 0 can still be chosen.
  int64_t best_area = -1;
  for (const media::ShareSource& s : sources) {
    int64_t area = int64_t{s.width} * s.height;
    if (s.game && area > best_area) best = &s, best_area = area;
  }
  return best;
}

void PresenceWatch::Pass() {
  std::string status = PresenceFor(since_input_ ? since_input_() : 0);
  if (status == last_) return;
  if (set_presence_) set_presence_(status);
  last_ = status;
}

// Two paths are compared because the page and the service can differ. If sharing is turned off
// during a game, seen_ stays, the cleared path differs from sent_ and an empty activity goes out
// once. Turned on again, the path differs from the empty sent_, and the kept game_ is sent without
// being described anew.
void GameWatch::Pass() {
  std::string path = finder_.RunningGame(seen_);
  if (path != seen_) {
    if (!path.empty()) {
      platform::GameLook look = finder_.DescribeGame(path, kGameIconSize);
      game_ = Game{std::move(look.name), look.png.empty() ? std::string() : Base64Encode(look.png)};
      std::string line = "activity: playing " + Quote(game_.name);
      hooks_.log ? hooks_.log(line) : Logf("%s", line.c_str());
    } else {
      game_ = Game{};
      hooks_.log ? hooks_.log("activity: no game") : Logf("activity: no game");
    }
    if (hooks_.played) hooks_.played(Playing{path, game_});
    seen_ = path;
  }
  // With sharing off the service hears of no game, while the page still does.
  if (hooks_.share_activity && !hooks_.share_activity()) path.clear();
  if (path == sent_) return;
  if (hooks_.set_activity) {
    // A game without a name is sent as no activity, yet sent_ still takes its path, so this is not
    // repeated at the next pass.
    if (!path.empty() && !game_.name.empty()) {
      hooks_.set_activity(game_.name, game_.icon);
    } else {
      hooks_.set_activity("", "");
    }
  }
  sent_ = path;
}

ActivityWatchers::ActivityWatchers(ActivityDeps deps) : deps_(std::move(deps)) {
  if (!deps_.ticker) deps_.ticker = ClockTicker;
}

ActivityWatchers::~ActivityWatchers() { Stop(); }

void ActivityWatchers::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  presence_ticker_ = deps_.ticker(kPresenceEvery);
  game_ticker_ = deps_.ticker(kGameEvery);
  threads_.emplace_back([this, ticker = presence_ticker_] {
    PresenceWatch watch(deps_.since_input, deps_.set_presence);
    while (ticker->Wait()) watch.Pass();
  });
  threads_.emplace_back([this, ticker = game_ticker_] {
    std::unique_ptr<platform::GameFinder> finder = deps_.finder ? deps_.finder() : nullptr;
    if (!finder) return;
    // Holds a reference to the finder, so it is declared after it and destroyed first.
    GameWatch watch(*finder, deps_.game);
    // The first pass comes with the first wake (the page is up: WakeGame) or tick, not while
    // the window opens: it talks to the display server and reads the game's files.
    while (ticker->Wait()) watch.Pass();
  });
}

void ActivityWatchers::WakeGame() {
  std::shared_ptr<Ticker> ticker;
  {
    std::lock_guard lock(mu_);
    ticker = game_ticker_;
  }
  // The token stays in the ticker until the next Wait, so a wake during a pass, or before the
  // thread first waits, is not lost.
  if (ticker) ticker->Wake();
}

void ActivityWatchers::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taken out under the lock and joined outside it; a later Stop finds none left to join.
    threads.swap(threads_);
    if (presence_ticker_) presence_ticker_->Stop();
    if (game_ticker_) game_ticker_->Stop();
  }
  for (auto& t : threads) t.join();
}

}  // namespace orvy::shell
