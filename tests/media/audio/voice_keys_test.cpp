// The global keys of the audio side on a fake listener and the manual clock: push-to-talk,
// the mute and deafen keys, the war cry's key and the chord recorder.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "key_rig.h"
#include "media/audio/chosen_chords.h"
#include "media/engine/engine.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::Code;
using testing::Entry;
using testing::KeyRig;

Json Held(bool held) { return Json{{"held", held}}; }

// A desktop that holds the chords: the bindings it was given.
struct DesktopChords final : ChordBinder {
  std::vector<std::string> bound;
  // The callback is dropped and the Hotkey returned is a default one, so a press can reach a
  // test's callback only through the fake tap.
  Result<Hotkey> bind(const std::string& what, const std::string& chord, std::function<void(bool)>) override {
    bound.push_back(what + " " + chord);
    return Hotkey();
  }
};

TEST(VoiceKeys, WhetherTheDesktopHoldsTheChordsIsAskedAtTheFirstBindingOnly) {
  for (bool holds : {false, true}) {
    SCOPED_TRACE(holds ? "the desktop holds them" : "our listener hears them");
    auto tap = std::make_shared<testing::FakeInputTap>();
    auto desktop = std::make_shared<DesktopChords>();
    int asked = 0;
    // The binder comes from a function instead of being handed over, so that the question waits
    // for the first bind. The answer then serves the second bind too, and null means the chords go
    // to the input hub.
    ChosenChords chords(
        [&]() -> std::shared_ptr<ChordBinder> {
          ++asked;
          return holds ? desktop : nullptr;
        },
        InputHub::Make(tap));
    EXPECT_EQ(asked, 0);
    std::vector<bool> presses;
    Result<Hotkey> mute = chords.bind("mute", "F5", [&](bool down) { presses.push_back(down); });
    ASSERT_TRUE(mute.ok()) << mute.error().text();
    Result<Hotkey> deafen = chords.bind("deafen", "F6", [](bool) {});
    ASSERT_TRUE(deafen.ok()) << deafen.error().text();
    EXPECT_EQ(asked, 1);
    tap->Tap(Code("F5"));
    if (holds) {
      EXPECT_EQ(desktop->bound, (std::vector<std::string>{"mute F5", "deafen F6"}));
      EXPECT_FALSE(tap->running());
      EXPECT_TRUE(presses.empty());
    } else {
      EXPECT_TRUE(desktop->bound.empty());
      EXPECT_EQ(presses, (std::vector<bool>{true, false}));
    }
  }
}

TEST(VoiceKeys, PushToTalkOpensTheGateOnlyInACallWithTheMicOn) {
  KeyRig rig;
  rig.Settings([](VoiceSettings& s) {
    s.mode = "ptt";
    s.ptt_key = "Left Control";
  });
  EXPECT_FALSE(rig.hub->running()) << "no call, no mute keys: nothing listens";
  rig.Call();
  // Settings binds anew by itself, as the mode changes further down show; after a call starts or
  // ends the test asks for it with updatePTT.
  rig.audio->updatePTT();
  EXPECT_TRUE(rig.audio->PTTActive());
  EXPECT_FALSE(rig.GateOpen());
  rig.tap->Press(Code("Left Control"), true);
  EXPECT_TRUE(rig.GateOpen());
  rig.tap->Press(Code("Left Control"), false);
  EXPECT_FALSE(rig.GateOpen());
  EXPECT_EQ(rig.journal.Starting("emit voice:ptt"),
            (std::vector<Entry>{{"emit voice:ptt", Held(true)}, {"emit voice:ptt", Held(false)}}));

  // Held while it is bound anew: the gate closes with the old binding, and the page hears
  // the key let go; the release of the old binding's press says nothing more.
  rig.journal.Clear();
  rig.tap->Press(Code("Left Control"), true);
  rig.audio->updatePTT();
  EXPECT_FALSE(rig.GateOpen());
  EXPECT_EQ(rig.journal.Starting("emit voice:ptt"),
            (std::vector<Entry>{{"emit voice:ptt", Held(true)}, {"emit voice:ptt", Held(false)}}));
  rig.tap->Press(Code("Left Control"), false);

  rig.Settings([](VoiceSettings& s) { s.mode = "vad"; });
  EXPECT_FALSE(rig.audio->PTTActive());
  EXPECT_FALSE(rig.hub->running());
  rig.Settings([](VoiceSettings& s) { s.mode = "ptt"; });
  EXPECT_TRUE(rig.hub->running());
  rig.EndCall();
  rig.audio->updatePTT();
  EXPECT_FALSE(rig.hub->running());
}

TEST(VoiceKeys, PushToTalkFailuresAreReported) {
  // The first two cases fail on the chord itself while the tap would run; the last two have a good
  // chord and a tap that refuses. A missing permission is an event with no text, the others are
  // error messages.
  struct Case {
    std::string chord;
    int answer;
    std::vector<Entry> seen;
  } cases[] = {
      {"", InputTap::kRunning,
       {{"emitError", Json{{"message", "push-to-talk key : no push-to-talk key is set"}}}}},
      {"Left Control + Hyper", InputTap::kRunning,
       {{"emitError",
         Json{{"message", "push-to-talk key Left Control + Hyper: \"Hyper\" cannot be used on this computer, choose "
                          "another key"}}}}},
      {"F1", InputTap::kNoPermission, {{"emit voice:ptt_permission", Json::object()}}},
      {"F1", InputTap::kFailed,
       {{"emitError", Json{{"message", "push-to-talk key F1: could not listen for the push-to-talk key"}}}}},
  };
  for (const Case& c : cases) {
    KeyRig rig;
    rig.Call();
    // The tap's answer is set before the settings, since binding the key is what starts the tap.
    // The journal is cleared after the call starts and compared whole, so an extra message fails
    // the case too.
    rig.tap->answer = c.answer;
    rig.journal.Clear();
    rig.Settings([&](VoiceSettings& s) {
      s.mode = "ptt";
      s.ptt_key = c.chord;
    });
    EXPECT_EQ(rig.journal.entries(), c.seen) << c.chord;
    EXPECT_FALSE(rig.audio->PTTActive());
    EXPECT_FALSE(rig.hub->running());
  }
}

TEST(VoiceKeys, MuteAndDeafenKeysWorkOutsideACall) {
  KeyRig rig;
  rig.Settings([](VoiceSettings& s) {
    s.mute_key = "F5";
    s.deafen_key = " F6 ";
  });
  EXPECT_TRUE(rig.hub->running());
  rig.Chord("F5");
  EXPECT_TRUE(rig.State().self_mute);
  rig.Chord("F5");
  EXPECT_FALSE(rig.State().self_mute);
  rig.Chord("F6");
  EXPECT_TRUE(rig.State().self_deaf);
  EXPECT_TRUE(rig.State().self_mute);
  rig.Chord("F6");
  EXPECT_FALSE(rig.State().self_deaf);
  // The same bindings again: nothing is bound anew.
  int starts = rig.tap->starts();
  rig.audio->updatePTT();
  EXPECT_EQ(rig.tap->starts(), starts);
  EXPECT_EQ(rig.hub->subscriptions(), 2u);
  rig.Settings([](VoiceSettings& s) { s.mute_key = s.deafen_key = ""; });
  EXPECT_FALSE(rig.hub->running());
}

// The order of keys in a chord does not matter, so both spellings are one chord with one
// subscription. It acts as the deafen key: the first press sets deaf and mute together, the second
// clears both. A mute toggle running beside it would flip self_mute on its own.
TEST(VoiceKeys, OneChordForMuteAndDeafenDeafensThenLetsGo) {
  KeyRig rig;
  rig.Settings([](VoiceSettings& s) {
    s.mute_key = "Left Shift + M";
    s.deafen_key = "M + Left Shift";
  });
  EXPECT_EQ(rig.hub->subscriptions(), 1u);
  rig.Chord("M + Left Shift");
  EXPECT_TRUE(rig.State().self_deaf);
  EXPECT_TRUE(rig.State().self_mute);
  rig.Chord("Left Shift + M");
  EXPECT_FALSE(rig.State().self_deaf);
  EXPECT_FALSE(rig.State().self_mute);
}

TEST(VoiceKeys, AFailedMuteKeyIsTriedAgainAtTheNextUpdate) {
  KeyRig rig;
  rig.tap->answer = InputTap::kNoPermission;
  rig.Settings([](VoiceSettings& s) { s.mute_key = "F5"; });
  EXPECT_EQ(rig.journal.Count("emit voice:ptt_permission"), 1u);
  rig.tap->answer = InputTap::kRunning;
  // A failed binding must not be remembered as done. Otherwise this update would find the chord
  // unchanged and skip it, and the key would stay dead after the permission is given.
  rig.audio->updatePTT();
  EXPECT_TRUE(rig.hub->running());
  rig.Chord("F5");
  EXPECT_TRUE(rig.State().self_mute);
}

// The war cry's key is bound in a sealed call with the mic on and never doubles another key.
TEST(VoiceKeys, TheWarCryKeyNeverDoublesAnotherKey) {
  // F9 is pressed in each case. The war cry does not get it if the mute key has it, or if
  // push-to-talk has it in ptt mode. In vad mode the push-to-talk chord is not listened for, so
  // the same chord is free.
  struct Case {
    const char* what;
    std::string mode, ptt, mute, cry;
    bool bound;
  } cases[] = {
      {"alone", "vad", "F1", "", "F9", true},
      {"the mute chord", "vad", "F1", "F9", "F9", false},
      {"the push-to-talk chord in ptt mode", "ptt", "F9", "", "F9", false},
      {"the push-to-talk chord in vad mode", "vad", "F9", "", "F9", true},
      {"an unknown key", "vad", "F1", "", "Hyper", false},
  };
  for (const Case& c : cases) {
    KeyRig rig;
    rig.Call();
    rig.Settings([&](VoiceSettings& s) {
      s.mode = c.mode;
      s.ptt_key = c.ptt;
      s.mute_key = c.mute;
      s.war_cry_key = c.cry;
      s.war_cry_mode = "hold";
    });
    rig.journal.Clear();
    rig.tap->Press(Code("F9"), true);
    rig.services.JoinTasks();
    // Held while not armed: the war cry asks the service for targets.
    EXPECT_EQ(rig.journal.Count("send VOICE_WAR_CRY"), c.bound ? 1u : 0u) << c.what;
    rig.tap->Press(Code("F9"), false);
    rig.services.JoinTasks();
  }
}

TEST(VoiceKeys, TheWarCryKeyIsBoundOnlyInASealedCallWithTheMicOn) {
  // Each step lacks one condition: no call, then a call that is not sealed, then a sealed one with
  // the crypt set to plain. No mute keys are set, so a running hub at the end means the war cry's
  // key is bound.
  KeyRig rig;
  rig.Settings([](VoiceSettings& s) { s.war_cry_key = "F9"; });
  EXPECT_FALSE(rig.hub->running());
  rig.Call(false);
  rig.audio->updatePTT();
  EXPECT_FALSE(rig.hub->running());
  rig.services.crypt().SetPlain(true);
  rig.Call(true);
  rig.audio->updatePTT();
  EXPECT_FALSE(rig.hub->running()) << "a stage audience";
  rig.services.crypt().SetPlain(false);
  rig.audio->updatePTT();
  EXPECT_TRUE(rig.hub->running());
}

TEST(VoiceKeys, ABadWarCryKeyIsLoggedWithItsChordOnly) {
  KeyRig rig;
  rig.Call();
  ::testing::internal::CaptureStderr();
  // The same failure is reported twice in different words: the log line says war cry key and has
  // its inner quotes escaped, the message to the page says Dada key and keeps them plain.
  rig.Settings([](VoiceSettings& s) { s.war_cry_key = "F9 + Hyper"; });
  std::string log = ::testing::internal::GetCapturedStderr();
  // Outside text in a log line is escaped.
  EXPECT_NE(log.find("media: war cry key F9 + Hyper: \\\"Hyper\\\" cannot be used on this computer, choose another key"),
            std::string::npos)
      << log;
  EXPECT_EQ(rig.journal.Starting("emitError"),
            (std::vector<Entry>{{"emitError",
                                 Json{{"message",
                                       "Dada key F9 + Hyper: \"Hyper\" cannot be used on this computer, choose "
                                       "another key"}}}}));
}

// Runs a recording on a thread of its own and waits until it listens.
std::future<Result<std::string>> Record(KeyRig& rig, size_t listening = 1) {
  auto f = std::async(std::launch::async, [&rig] { return rig.audio->RecordPTTKey(); });
  while (rig.hub->subscriptions() < listening) std::this_thread::sleep_for(1ms);
  return f;
}

TEST(VoiceKeys, RecordingAChord) {
  KeyRig rig;
  auto f = Record(rig);
  for (auto [name, down] : std::vector<std::pair<std::string, bool>>{{"Left Control", true},
                                                                     {"Space", true},
                                                                     {"Space", false},
                                                                     {"M", true},
                                                                     {"M", false},
                                                                     {"Left Control", false}}) {
    rig.tap->Press(Code(name), down);
  }
  Result<std::string> chord = f.get();
  ASSERT_TRUE(chord.ok()) << chord.error().text();
  // Names are joined in the order of pressing. M goes down after Space was let go, with Left
  // Control still held, and is not added to the chord.
  EXPECT_EQ(*chord, "Left Control + Space");
  EXPECT_FALSE(rig.hub->running());
}

TEST(VoiceKeys, RecordingsEndCanceled) {
  struct Case {
    const char* what;
    std::function<void(KeyRig&)> act;
  } cases[] = {
      {"Escape first", [](KeyRig& r) { r.tap->Press(Code("Escape"), true); }},
      {"15 s", [](KeyRig& r) { r.services.clock.Advance(15s); }},
      {"CancelPTTRecord", [](KeyRig& r) { r.audio->CancelPTTRecord(); }},
  };
  // The clock is the rig's manual one, so the 15 s limit passes without waiting. After each end
  // the hub must be idle, which shows that the recording gave its subscription back.
  for (const Case& c : cases) {
    KeyRig rig;
    auto f = Record(rig);
    rig.tap->Press(Code("A"), false);  // held before: nothing
    c.act(rig);
    Result<std::string> r = f.get();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), "canceled") << c.what;
    EXPECT_FALSE(rig.hub->running()) << c.what;
  }
  {
    KeyRig rig;  // Escape with Left Command held is a key of the chord
    auto f = Record(rig);
    rig.Chord("Left Command + Escape");
    EXPECT_EQ(f.get().value_or(""), "Left Command + Escape");
  }
  {
    KeyRig rig;  // a newer recording cancels the running one
    auto older = Record(rig);
    // Not started through Record, because the older recording's subscription could already satisfy
    // its wait. Getting the older result first means that a subscription seen after it belongs to
    // the newer one, so F3 is not pressed too early.
    auto newer = std::async(std::launch::async, [&rig] { return rig.audio->RecordWarCryKey(); });
    Result<std::string> r = older.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "canceled");
    while (rig.hub->subscriptions() < 1) std::this_thread::sleep_for(1ms);
    rig.Chord("F3");
    EXPECT_EQ(newer.get().value_or(""), "F3");
    EXPECT_FALSE(rig.hub->running());
  }
  {
    KeyRig rig;
    rig.tap->answer = InputTap::kNoPermission;
    // Called directly, as a refused recording returns without waiting for keys. A missing
    // permission has its own error kind, while a tap that failed gives a text that names
    // push-to-talk even when the war cry's key was being recorded.
    Result<std::string> r = rig.audio->RecordPTTKey();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::input_permission));
    rig.tap->answer = InputTap::kFailed;
    r = rig.audio->RecordWarCryKey();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "could not listen for the push-to-talk key");
    rig.tap->answer = InputTap::kRunning;
    auto f = Record(rig);  // no recording was left behind
    rig.Chord("F4");
    EXPECT_EQ(f.get().value_or(""), "F4");
  }
}

TEST(VoiceKeys, WhileRecordingMuteAndWarCryKeysDoNothingButPushToTalkWorks) {
  KeyRig rig;
  rig.Call();
  rig.Settings([](VoiceSettings& s) {
    s.mode = "ptt";
    s.ptt_key = "F1";
    s.mute_key = "F5";
    s.war_cry_key = "F9";
    s.war_cry_mode = "toggle";
  });
  size_t bound = rig.hub->subscriptions();
  ASSERT_EQ(bound, 3u);
  auto f = Record(rig, bound + 1);
  rig.journal.Clear();
  rig.tap->Press(Code("F5"), true);
  rig.tap->Press(Code("F9"), true);
  rig.tap->Press(Code("F1"), true);
  rig.services.JoinTasks();
  EXPECT_TRUE(rig.GateOpen());
  EXPECT_FALSE(rig.State().self_mute);
  EXPECT_EQ(rig.journal.Count("send VOICE_WAR_CRY"), 0u);
  EXPECT_EQ(rig.journal.Count("emit voice:ptt"), 1u);
  rig.tap->Press(Code("F1"), false);
  rig.tap->Press(Code("F9"), false);
  rig.tap->Press(Code("F5"), false);
  // Keys that are already bound are recorded like others, in the order of pressing. Afterwards the
  // three bindings are still there and just the recording's subscription is gone.
  EXPECT_EQ(f.get().value_or(""), "F5 + F9 + F1");
  EXPECT_EQ(rig.hub->subscriptions(), bound);
}

// Key events are the user's typing: no log line may carry one.
TEST(VoiceKeys, TheLogHoldsNoKeys) {
  ::testing::internal::CaptureStderr();
  {
    // The rig ends inside the capture, so lines logged while it is torn down are checked as well.
    KeyRig rig;
    rig.Call();
    rig.Settings([](VoiceSettings& s) {
      s.mode = "ptt";
      s.ptt_key = "Num 7";
      s.mute_key = "Page Down";
      s.war_cry_key = "Mouse 4";
    });
    auto f = Record(rig, 4);
    rig.Chord("Num 3 + Num 9 + Home");
    EXPECT_EQ(f.get().value_or(""), "Num 3 + Num 9 + Home");
    rig.Chord("Num 7");
    rig.Chord("Page Down");
    rig.Chord("Mouse 4");
    rig.Chord("Q + W + E");
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // The words chord and key are searched for too, so a line that merely spoke of a key event would
  // fail, not only one that named the key.
  for (const char* key : {"Num", "Home", "Page", "Mouse", "Q", "W +", "chord", "key"}) {
    EXPECT_EQ(log.find(key), std::string::npos) << key << " in: " << log;
  }
}

// The same through the engine itself, whose errors are log lines: the chords' own texts
// may show there, the keys pressed never.
TEST(VoiceKeys, TheEnginesLogHoldsNoKeys) {
  auto tap = std::make_shared<testing::FakeInputTap>();
  auto hub = InputHub::Make(tap);
  auto va = std::make_shared<testing::VirtualAudio>();
  va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
  VoiceAudioOptions o;
  o.backend = va;
  o.input = hub;
  EngineOptions options;
  options.audio = MakeVoiceAudio(o);
  ::testing::internal::CaptureStderr();
  {
    auto engine = NewEngine([](const std::string&, const Json&) { return Status(Ok()); },
                            [](const std::string&, const Json&) {}, std::move(options));
    VoiceSettings s = DefaultVoiceSettings();
    s.mute_key = "Page Down";
    // Bogus is no known key, so this binding fails, and its error is logged under mute key
    // although the chord is the deafen key's. The mute key itself is bound, which together with
    // the recording makes the two subscriptions waited for below.
    s.deafen_key = "Page Down + Bogus";
    engine->ApplySettings(s);
    auto f = std::async(std::launch::async, [&] { return engine->audio().RecordPTTKey(); });
    while (hub->subscriptions() < 2) std::this_thread::sleep_for(1ms);
    for (const char* k : {"Num 3", "Num 9", "Home"}) tap->Press(Code(k), true);
    for (const char* k : {"Home", "Num 9", "Num 3"}) tap->Press(Code(k), false);
    EXPECT_EQ(f.get().value_or(""), "Num 3 + Num 9 + Home");
    tap->Tap(Code("Page Down"));
    tap->Tap(Code("Mouse 4"));
    engine->Close();
    EXPECT_FALSE(hub->running()) << "the engine's end ends its bindings";
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // Finding the expected error proves that the capture works; with an empty log the searches below
  // would pass without showing anything. Page is not among the searched words, since a configured
  // chord may appear in its own error.
  EXPECT_NE(log.find("media: mute key Page Down + Bogus: "), std::string::npos) << "no error logged: " << log;
  for (const char* key : {"Num", "Home", "Mouse"}) {
    EXPECT_EQ(log.find(key), std::string::npos) << key << " in: " << log;
  }
}

}  // namespace
}  // namespace orvy::media
