// Key names and chords of the global keys: the 111 fixed English names with their codes
// (the physical key's code whatever the layout; the extra mouse buttons are 1000 plus the
// button number), chord texts ("Left Control + Space"), the same-chord test, the matcher
// of one bound chord and the recorder of a chord being pressed.
//
// Pure: no thread, no clock, no lock. Each matcher and recorder belongs to one caller,
// which serialises its calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvy::media {

// Name to code, and its reverse.
const std::map<std::string, int, std::less<>>& KeyCodes();
const std::map<int, std::string>& KeyNames();

inline constexpr std::string_view kChordJoin = " + ";

// Splits at " + ", trims each part and drops the empty ones.
std::vector<std::string> ParseChord(std::string_view text);
std::string JoinChord(const std::vector<std::string>& names);
// Both have parts, as many as each other, and every part of a occurs in b.
bool SameCombo(std::string_view a, std::string_view b);

// The pressed state of one chord's keys.
class ChordMatcher {
 public:
  explicit ChordMatcher(const std::vector<std::string>& names);
  // Notes one event; answers the new all-pressed state when it changed. Names outside the
  // chord change nothing.
  std::optional<bool> press(const std::string& name, bool down);
  bool on() const { return on_; }

 private:
  std::map<std::string, bool, std::less<>> pressed_;
  bool on_ = false;
};

// The keys pressed while a chord is recorded: `held` in press order and `peak`, the first
// longest set held. A release that leaves nothing held after something was held gives the
// peak's chord; Escape going down while nothing is held gives "" (the user gave up).
class ChordRecorder {
 public:
  static constexpr std::string_view kEscape = "Escape";
  std::optional<std::string> feed(const std::string& name, bool down);

 private:
  std::vector<std::string> held_;
  std::vector<std::string> peak_;
};

}  // namespace orvy::media
