// The running game: which program in the session is a game, and its name and icon. The
// watchers above see only this interface; the X11 finder and a fake sit behind it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvy::platform {

struct GameLook {
  std::string name;
  std::string png;  // a size × size PNG, or empty when the game has no icon
};

class GameFinder {
 public:
  virtual ~GameFinder() = default;
  // The program path of the running game, "" when none runs. The game in front wins, else
  // `previous` (the path answered before) while it still runs, else the first game found.
  virtual std::string RunningGame(const std::string& previous) = 0;
  // The game's name and its icon at size × size pixels. Never fails: the name falls back to
  // the file name, the icon to none.
  virtual GameLook DescribeGame(const std::string& path, int size) = 0;
};

// Runs fn on the toolkit's main thread and waits for it; false when it cannot run.
using RunOnMainFn = std::function<bool(std::function<void()>)>;

// The X11 finder. It opens a connection of its own to $DISPLAY on first use, so each
// finder belongs to the one thread that uses it. Icons of the icon theme are looked up
// through `run_on_main` (the theme belongs to the toolkit); empty: the window's icon only.
std::unique_ptr<GameFinder> NewX11GameFinder(RunOnMainFn run_on_main);

}  // namespace orvy::platform
