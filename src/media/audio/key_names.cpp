/*
 * Turns key codes into names and back, chord texts into lists of names and back, and follows key
 * events through a bound or a recorded chord. The two tables are built once, on first use, and
 * never change. ParseChord undoes JoinChord, even for the one key whose name ends in a plus sign.
 * SameCombo compares parsed chords, and ChordRecorder answers with joined text, so what it records
 * can be parsed again. ChordMatcher and ChordRecorder keep state between events and need them in
 * the order they happened.
 */
#include "media/audio/key_names.h"

#include <algorithm>

#include "common/text.h"

namespace orvy::media {

const std::map<std::string, int, std::less<>>& KeyCodes() {
  static const std::map<std::string, int, std::less<>> codes = {
      {"A", 0},           {"S", 1},            {"D", 2},             {"F", 3},
      {"H", 4},           {"G", 5},            {"Z", 6},             {"X", 7},
      {"C", 8},           {"V", 9},            {"\u00a7", 10},       {"B", 11},
      {"Q", 12},          {"W", 13},           {"E", 14},            {"R", 15},
      {"Y", 16},          {"T", 17},           {"1", 18},            {"2", 19},
      {"3", 20},          {"4", 21},           {"6", 22},            {"5", 23},
      {"=", 24},          {"9", 25},           {"7", 26},            {"-", 27},
      {"8", 28},          {"0", 29},           {"]", 30},            {"O", 31},
      {"U", 32},          {"[", 33},           {"I", 34},            {"P", 35},
      {"Enter", 36},      {"L", 37},           {"J", 38},            {"'", 39},
      {"K", 40},          {";", 41},           {"\\", 42},           {",", 43},
      {"/", 44},          {"N", 45},           {"M", 46},            {".", 47},
      {"Tab", 48},        {"Space", 49},       {"`", 50},            {"Backspace", 51},
      {"Escape", 53},     {"Right Command", 54}, {"Left Command", 55}, {"Left Shift", 56},
      {"Left Option", 58}, {"Left Control", 59}, {"Right Shift", 60},  {"Right Option", 61},
      {"Right Control", 62}, {"Fn", 63},       {"F17", 64},          {"Num .", 65},
      {"Num *", 67},      {"Num +", 69},       {"Num /", 75},        {"Num Enter", 76},
      {"Num -", 78},      {"F18", 79},         {"F19", 80},          {"Num =", 81},
      {"Num 0", 82},      {"Num 1", 83},       {"Num 2", 84},        {"Num 3", 85},
      {"Num 4", 86},      {"Num 5", 87},       {"Num 6", 88},        {"Num 7", 89},
      {"F20", 90},        {"Num 8", 91},       {"Num 9", 92},        {"F5", 96},
      {"F6", 97},         {"F7", 98},          {"F3", 99},           {"F8", 100},
      {"F9", 101},        {"F11", 103},        {"F13", 105},         {"F16", 106},
      {"F14", 107},       {"F10", 109},        {"F12", 111},         {"F15", 113},
      {"Home", 115},      {"Page Up", 116},    {"Delete", 117},      {"F4", 118},
      {"End", 119},       {"F2", 120},         {"Page Down", 121},   {"F1", 122},
      {"Left", 123},      {"Right", 124},      {"Down", 125},        {"Up", 126},
      {"Mouse 3", 1002},  {"Mouse 4", 1003},   {"Mouse 5", 1004},
  };
  return codes;
}

// Derived from KeyCodes so the two cannot drift apart. emplace keeps the first name it meets for a
// code, so a second name for the same code would not show here.
const std::map<int, std::string>& KeyNames() {
  static const std::map<int, std::string> names = [] {
    std::map<int, std::string> out;
    for (const auto& [name, code] : KeyCodes()) out.emplace(code, name);
    return out;
  }();
  return names;
}

std::vector<std::string> ParseChord(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    size_t at = text.find(kChordJoin);
    // When no joiner is left, at is npos and substr takes the whole remaining text as the last
    // part. A chord ending in "Num +" comes out whole here, as there is no space after its sign to
    // make a joiner.
    std::string_view part = TrimSpace(text.substr(0, at));
    if (at == std::string_view::npos) {
      if (!part.empty()) parts.emplace_back(part);
      break;
    }
    std::string_view rest = text.substr(at + kChordJoin.size());
    // "Num +" ends in the joiner's sign: "Num + + A" is "Num +" and "A", not "Num" and "+ A".
    if (part == "Num" && (rest == "+" || rest.starts_with("+ "))) {
      parts.emplace_back("Num +");
      // Only the sign is skipped: for "Num + + A" rest is "+ A", which leaves " A", and the next
      // round trims it to "A".
      text = rest.substr(1);
      continue;
    }
    if (!part.empty()) parts.emplace_back(part);
    text = rest;
  }
  return parts;
}

std::string JoinChord(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += kChordJoin;
    out += n;
  }
  return out;
}

// Order does not matter: "A + B" is the same chord as "B + A". An empty chord equals nothing, not
// even another empty one, so two unbound actions do not clash.
bool SameCombo(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = ParseChord(a), pb = ParseChord(b);
  if (pa.empty() || pb.empty() || pa.size() != pb.size()) return false;
  return std::all_of(pa.begin(), pa.end(), [&](const std::string& n) { return std::find(pb.begin(), pb.end(), n) != pb.end(); });
}

ChordMatcher::ChordMatcher(const std::vector<std::string>& names) {
  for (const std::string& n : names) pressed_.emplace(n, false);
}

// For "Left Control + Space", Left Control down answers nothing, Space down then answers true, and
// the first of the two released answers false. A repeated down answers nothing. A chord without
// names never turns on, as the lookup fails first.
std::optional<bool> ChordMatcher::press(const std::string& name, bool down) {
  auto it = pressed_.find(name);
  if (it == pressed_.end()) return std::nullopt;
  it->second = down;
  bool all = std::all_of(pressed_.begin(), pressed_.end(), [](const auto& p) { return p.second; });
  if (all == on_) return std::nullopt;
  on_ = all;
  return all;
}

std::optional<std::string> ChordRecorder::feed(const std::string& name, bool down) {
  // Only a lone Escape gives up; pressed while another key is held, it is recorded like any key.
  if (down && name == kEscape && held_.empty()) return std::string();
  auto it = std::find(held_.begin(), held_.end(), name);
  if (down && it == held_.end()) {
    held_.push_back(name);
    // Strictly longer, so an equal set does not replace the first: A and B down, A up, C down
    // leaves the peak at A and B.
    if (held_.size() > peak_.size()) peak_ = held_;
  } else if (!down && it != held_.end()) {
    held_.erase(it);
  }
  // peak_ stays after the answer, so each recording needs a fresh recorder. A release of a key
  // held since before the recording finds peak_ empty and answers nothing.
  if (held_.empty() && !peak_.empty()) return JoinChord(peak_);
  return std::nullopt;
}

}  // namespace orvy::media
