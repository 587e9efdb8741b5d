/*
 * Checks the way from raw input codes to a push-to-talk signal, stage by stage. The name table
 * turns codes into names, chord text is split into such names, and a matcher or a recorder follows
 * them going down and up. The hub tests put a fake tap beneath an InputHub: the test sends codes
 * by hand, subscribers get names, and the tap should run just while somebody is subscribed.
 * RegisterChord joins both halves, so its test sends codes and expects a plain on and off.
 */
#include "media/audio/key_names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_input_tap.h"
#include "media/audio/input_hub.h"

namespace orvy::media {
namespace {

using testing::FakeInputTap;

// Equal sizes plus the lookup back show the table is one-to-one: two names sharing a code would
// leave KeyNames smaller.
TEST(KeyNames, TheTableBothWays) {
  EXPECT_EQ(KeyCodes().size(), 111u);
  EXPECT_EQ(KeyNames().size(), 111u);
  for (const auto& [name, code] : KeyCodes()) EXPECT_EQ(KeyNames().at(code), name);
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"A", 0},     {"\u00a7", 10},        {"`", 50},        {"Escape", 53},  {"Right Command", 54},
               {"Fn", 63},   {"Num =", 81},         {"F20", 90},      {"F1", 122},     {"Up", 126},
               {"Mouse 3", 1002}, {"Mouse 4", 1003}, {"Mouse 5", 1004}, {"\\", 42},     {"Page Down", 121}};
  for (const Case& c : cases) EXPECT_EQ(KeyCodes().at(c.name), c.code) << c.name;
  for (const char* none : {"Caps Lock", "Mouse 1", "Mouse 2", "Mouse 6", "a", "left control", ""}) {
    EXPECT_EQ(KeyCodes().count(none), 0u) << none;
  }
  EXPECT_EQ(KeyNames().count(52), 0u);  // a code without a name
}

TEST(KeyNames, ChordsParseJoinAndCompare) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  } cases[] = {
      {"Left Control + Space", {"Left Control", "Space"}},
      {"  F1  ", {"F1"}},
      {" A +  + B ", {"A", "B"}},
      {" + ", {}},
      {"", {}},
      {"A+B", {"A+B"}},  // only " + " joins
      {"Num + + Num -", {"Num +", "Num -"}},  // "Num +" holds the joiner's sign
      {"A + Num +", {"A", "Num +"}},
      {"Num +", {"Num +"}},
      {"Num + Num +", {"Num", "Num +"}},
  };
  // Empty parts vanish, and a name may itself end in a plus: "Num + + Num -" must give two keys,
  // while the last plus of "Num + Num +" belongs to the second one.
  for (const Case& c : cases) EXPECT_EQ(ParseChord(c.text), c.parts) << c.text;
  EXPECT_EQ(JoinChord({"Left Control", "Space"}), "Left Control + Space");

  struct Same {
    const char* a;
    const char* b;
    bool same;
  } sames[] = {
      {"Left Shift + A", "A + Left Shift", true}, {"F1", " F1 ", true},       {"A", "A + B", false},
      {"A + B", "A + C", false},                   {"", "", false},           {"F1", "", false},
  };
  // Order and outer spaces do not count, yet two empty chords are not the same combo, so one unset
  // key does not match another.
  for (const Same& s : sames) EXPECT_EQ(SameCombo(s.a, s.b), s.same) << s.a << " | " << s.b;
}

TEST(KeyNames, TheMatcherGivesOneTrueAndOneFalseInAnyOrder) {
  std::vector<std::string> keys = {"Left Control", "Left Shift", "P"};
  std::vector<int> downs = {0, 1, 2};
  // Both lists start sorted, as next_permutation needs to reach each order: 6 ways down times 6
  // ways up give 36 runs.
  do {
    std::vector<int> ups = {0, 1, 2};
    do {
      ChordMatcher m(keys);
      std::vector<bool> heard;
      auto feed = [&](const std::string& n, bool d) {
        // The condition asks whether press answered, not what it answered, so that a false is
        // recorded too.
        if (auto on = m.press(n, d)) heard.push_back(*on);
      };
      feed("Q", true);  // outside the chord
      for (int i : downs) feed(keys[i], true);
      feed(keys[downs[0]], true);  // a repeat changes nothing
      // The first release ends the chord; the other two must stay silent, or heard would grow past
      // two entries.
      for (int i : ups) feed(keys[i], false);
      EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    } while (std::next_permutation(ups.begin(), ups.end()));
  } while (std::next_permutation(downs.begin(), downs.end()));
}

TEST(KeyNames, TheRecorderKeepsThePeak) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> events;
    std::optional<std::string> first;  // the first text delivered
  } cases[] = {
      {"peak kept",
       {{"Left Control", true}, {"Space", true}, {"Space", false}, {"M", true}, {"M", false}, {"Left Control", false}},
       "Left Control + Space"},
      {"Escape alone gives up", {{"Escape", true}}, ""},
      {"Escape inside a chord",
       {{"Left Command", true}, {"Escape", true}, {"Escape", false}, {"Left Command", false}},
       "Left Command + Escape"},
      {"a key held before begins delivers nothing", {{"A", false}}, std::nullopt},
      {"a longer later set wins",
       {{"A", true}, {"A", false}, {"B", true}, {"C", true}, {"C", false}, {"B", false}},
       "A"},
  };
  for (const Case& c : cases) {
    ChordRecorder r;
    std::optional<std::string> first;
    for (const auto& [name, down] : c.events) {
      auto t = r.feed(name, down);
      // An empty text is a real delivery, the one for giving up, so presence is tested and not
      // content. Later deliveries are ignored: in the last case A is the answer whatever B and C
      // lead to.
      if (t && !first) first = t;
    }
    EXPECT_EQ(first, c.first) << c.what;
  }
}

TEST(InputHub, TheListenerRunsOnlyWhileSubscribed) {
  auto tap = std::make_shared<FakeInputTap>();
  auto hub = InputHub::Make(tap);
  EXPECT_FALSE(hub->running());
  std::vector<std::string> a_heard, b_heard;
  auto a = hub->subscribe([&](const std::string& n, bool d) { a_heard.push_back(n + (d ? " down" : " up")); });
  auto b = hub->subscribe([&](const std::string& n, bool) { b_heard.push_back(n); });
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(tap->starts(), 1);
  EXPECT_TRUE(hub->running());
  tap->Press(0, true);
  tap->Press(52, true);  // no name: dropped
  tap->Press(1003, false);
  EXPECT_EQ(a_heard, (std::vector<std::string>{"A down", "Mouse 4 up"}));
  EXPECT_EQ(b_heard, (std::vector<std::string>{"A", "Mouse 4"}));
  (*a)();
  (*a)();  // once only
  // The second call on a must not count as b leaving, or the tap would stop with b still
  // subscribed.
  EXPECT_TRUE(hub->running());
  tap->Tap(1);
  EXPECT_EQ(a_heard.size(), 2u);
  (*b)();
  EXPECT_FALSE(hub->running());
  EXPECT_FALSE(tap->running());
  EXPECT_EQ(tap->stops(), 1);
  EXPECT_EQ(hub->subscriptions(), 0u);
}

TEST(InputHub, FailuresLeaveTheListenerOff) {
  auto tap = std::make_shared<FakeInputTap>();
  auto hub = InputHub::Make(tap);
  tap->answer = InputTap::kNoPermission;
  auto refused = hub->subscribe([](const std::string&, bool) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "input monitoring permission missing");
  EXPECT_TRUE(refused.error().is(ErrorKind::input_permission));
  tap->answer = InputTap::kFailed;
  auto failed = hub->subscribe([](const std::string&, bool) {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "could not listen for the push-to-talk key");
  EXPECT_FALSE(failed.error().is(ErrorKind::input_permission));
  EXPECT_FALSE(hub->running());
  // A refused subscriber must not stay counted, as the tap's running follows the count.
  EXPECT_EQ(hub->subscriptions(), 0u);
  tap->answer = InputTap::kRunning;  // every attempt asks again
  auto ok = hub->subscribe([](const std::string&, bool) {});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(tap->starts(), 3);
  (*ok)();
}

TEST(InputHub, ChordsRegisterOrSayWhyNot) {
  auto tap = std::make_shared<FakeInputTap>();
  auto hub = InputHub::Make(tap);
  struct Case {
    std::string chord;
    std::string error;
  } cases[] = {
      {"", "no push-to-talk key is set"},
      {" + ", "no push-to-talk key is set"},
      {"Left Control + Caps Lock", "\"Caps Lock\" cannot be used on this computer, choose another key"},
      {"A + \x01\"b", "\"\\x01\\\"b\" cannot be used on this computer, choose another key"},
  };
  // Empty text and a lone joiner both parse to no parts and so share a message. An unknown name is
  // quoted with control bytes and quotes escaped, which keeps the message printable.
  for (const Case& c : cases) {
    Result<Hotkey> h = RegisterChord(*hub, c.chord, [](bool) {});
    ASSERT_FALSE(h.ok()) << c.chord;
    EXPECT_EQ(h.error().text(), c.error);
    EXPECT_FALSE(hub->running());
  }
  std::vector<bool> heard;
  Result<Hotkey> h = RegisterChord(*hub, "Left Shift + A", [&](bool on) { heard.push_back(on); });
  ASSERT_TRUE(h.ok());
  // A goes down before Left Shift, the reverse of the chord's text. The chord turns on with the
  // second press and off with the first release.
  tap->Press(0, true);
  tap->Press(56, true);
  tap->Press(0, false);
  tap->Press(56, false);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  h->stop();
  h->stop();
  EXPECT_FALSE(hub->running());
}

}  // namespace
}  // namespace orvy::media
