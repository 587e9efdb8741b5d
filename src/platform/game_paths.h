// The path rules of the game finder, apart from X and the desktop entries: which program
// path a window's process is known by, and what marks it as a game.
#pragma once

#include <string>
#include <string_view>

namespace orvy::platform {

// The path contains "/steamapps/common/" in lower case: a program of a Steam library.
bool InSteamLibrary(std::string_view path);

// The folder right under steamapps/common that holds the path ("FakeGame"), or "".
std::string SteamFolder(std::string_view path);

// The path a process is known by as a game: its program's, or, for a program of a
// compatibility runtime under steamapps/common ("Proton*", "SteamLinuxRuntime*",
// "Steamworks Shared"), the first of its arguments (`cmdline` as /proc/PID/cmdline holds
// them, NUL after each) under steamapps/common once a "Z:" drive is "/" and "\" is "/".
// "" when such a runtime runs nothing of a Steam library: the runtime is no game.
std::string GamePathOf(const std::string& exe, std::string_view cmdline);

// A desktop entry's "Categories" value ("Game;ArcadeGame;") has one ending in "Game".
bool GameCategory(std::string_view categories);

// The file name without its extension ("/a/b/game.x86_64" -> "game").
std::string BareName(std::string_view path);

}  // namespace orvy::platform
