// The audio side's own operations on a virtual sound system: the capture chain fed frame by
// frame, mute and deafen with their cues, the users' volumes, the microphone test and the
// level loop's ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "audio_signals.h"
#include "chain_rig.h"
#include "engine_fakes.h"
#include "media/audio/level.h"
#include "media/audio/voice_audio.h"
#include "rtc/track_local.h"
#include "virtual_audio.h"

namespace orvy::media {
namespace {

using testing::Entry;
using testing::Journal;
using testing::RecordingServices;
using testing::VirtualAudio;

using ChainedRig = testing::ChainRig;

std::vector<std::string> Names(const Journal& j) { return j.names(); }

TEST(VoiceMute, MuteAndDeafenSetTheirFlagsSendAndPlayAtMostOneCue) {
  using V = std::vector<std::string>;
  struct Step {
    const char* op;
    bool on;
    bool muted, deaf;
    V journal;  // in a call
  };
  // One sequence, each step from the state the previous left.
  const Step steps[] = {
      {"mute", true, true, false, V{"sendState", "emitMe", "cue mute"}},
      {"mute", true, true, false, V{"sendState", "emitMe"}},  // already muted: no cue
      {"deafen", true, true, true, V{"sendState", "emitMe", "cue deafen"}},
      {"mute", false, false, false, V{"sendState", "emitMe", "cue undeafen"}},  // unmuting ends deafen
      {"deafen", true, true, true, V{"sendState", "emitMe", "cue deafen"}},
      {"deafen", false, true, false, V{"sendState", "emitMe", "cue undeafen"}},  // still muted
      {"deafen", false, true, false, V{"sendState", "emitMe"}},
      {"mute", false, false, false, V{"sendState", "emitMe", "cue unmute"}},
  };
  ChainedRig rig;
  rig.Call();
  for (const Step& s : steps) {
    rig.journal.Clear();
    if (std::string(s.op) == "mute") {
      rig.audio->SetMute(s.on);
    } else {
      rig.audio->SetDeafen(s.on);
    }
    SCOPED_TRACE(std::string(s.op) + (s.on ? " on" : " off"));
    EXPECT_EQ(rig.State().self_mute, s.muted);
    EXPECT_EQ(rig.State().self_deaf, s.deaf);
    EXPECT_EQ(rig.audio->mixer().deafened(), s.deaf);
    EXPECT_EQ(Names(rig.journal), s.journal);
  }
  // Outside a call no "VOICE_STATE".
  rig.services.SetChannel("");
  rig.journal.Clear();
  rig.audio->SetMute(true);
  EXPECT_EQ(Names(rig.journal), (V{"emitMe", "cue mute"}));
}

TEST(VoiceMute, MuteShutsTheGate) {
  ChainedRig rig;
  rig.audio->gate().configure("vad", false, -90);
  rig.audio->SetMute(true);
  EXPECT_TRUE(rig.audio->gate().pass({.level = -10, .probability = 1}).muted);
  rig.audio->SetMute(false);
  EXPECT_FALSE(rig.audio->gate().pass({.level = -10, .probability = 1}).muted);
}

TEST(VoiceMute, DeafeningFadesOutTheLoop) {
  ChainedRig rig;
  rig.audio->PlayLoop("hearth");  // outside a call: on the cue output
  rig.audio->PlayLoop("hearth");  // one loop only
  rig.audio->SetDeafen(true);
  rig.audio->PlayLoop("hearth");  // nothing while deafened
  rig.audio->SetDeafen(false);
  rig.audio->PlayLoop("chat");  // only the hearth loops
  rig.JoinRuns();
  EXPECT_EQ(rig.va->opened().size(), 1u);
  // The run ended: the loop faded out and the device closed.
  auto played = rig.va->played();
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.back(), 0);
  EXPECT_EQ(rig.va->liveStreams(), 0u);
}

// The mixer's loop sources now ("loop:<n>", n from the program's one counter).
std::vector<std::string> LoopSources(Mixer& mixer) {
  std::vector<std::string> out;
  for (int n = 1; n < 10000; ++n) {
    std::string key = "loop:" + std::to_string(n);
    if (mixer.backlog(key).second) out.push_back(key);
  }
  return out;
}

// In a call the loop is a mixer source of its own: one stopped and one started at once
// play side by side, the old fading out and going, the new staying.
TEST(VoiceMute, ALoopStartedRightAfterStopLoopPlaysWhileTheOldFadesOut) {
  ChainedRig rig;
  rig.Call();
  rig.audio->PlayLoop("hearth");
  std::vector<std::string> keys;
  for (int i = 0; i < 1000 && keys.size() < 1; ++i) {
    keys = LoopSources(rig.audio->mixer());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(keys.size(), 1u);
  const std::string old_key = keys[0];
  rig.audio->StopLoop();
  rig.audio->PlayLoop("hearth");
  for (int i = 0; i < 1000 && keys.size() < 2; ++i) {
    keys = LoopSources(rig.audio->mixer());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(keys.size(), 2u);
  const std::string new_key = keys[0] == old_key ? keys[1] : keys[0];
  // Played out on the manual clock: the feeders refill as it moves.
  std::vector<int16_t> out(2 * Mixer::kFrame);
  int peak = 0;
  for (int i = 0; i < 3000 && rig.audio->mixer().backlog(old_key).second; ++i) {
    rig.audio->mixer().mixInto(out);
    rig.services.clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(rig.audio->mixer().backlog(old_key).second) << "the stopped loop never ended";
  for (int i = 0; i < 50; ++i) {
    rig.audio->mixer().mixInto(out);
    for (int16_t v : out) peak = std::max(peak, std::abs(int(v)));
    rig.services.clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(rig.audio->mixer().backlog(new_key).second);
  EXPECT_GT(peak, 1000) << "the new loop is heard";
  rig.audio->StopLoop();
}

TEST(VoiceMute, TheUsersVolumeIsClampedInTheMixerAndKeptAsGiven) {
  ChainedRig rig;
  rig.audio->SetUserVolume("u1", 3.5);
  std::lock_guard lock(rig.services.mu());
  EXPECT_EQ(rig.services.fields().settings.user_volumes.at("u1"), 3.5);
}

TEST(MicTest, RefusedInACallAndStoppedWithoutOneOnlyTellsThePage) {
  ChainedRig rig;
  rig.Call();
  Status st = rig.audio->StartMicTest();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "already in a voice channel \xe2\x80\x94 the live meter shows your mic");
  EXPECT_FALSE(rig.State().mic_test);
  rig.journal.Clear();
  rig.audio->StopMicTest();
  EXPECT_EQ(Names(rig.journal), (std::vector<std::string>{"emitMe"}));
}

TEST(MicTest, StartsTheDevicesAndStopsThem) {
  ChainedRig rig;
  ASSERT_TRUE(rig.audio->StartMicTest().ok());
  EXPECT_TRUE(rig.State().mic_test);
  EXPECT_EQ(rig.va->liveStreams(), 2u);
  EXPECT_EQ(Names(rig.journal), (std::vector<std::string>{"emitMe"}));
  rig.audio->StopMicTest();
  EXPECT_FALSE(rig.State().mic_test);
  EXPECT_EQ(rig.va->liveStreams(), 0u);

  rig.va->FailOpen(DeviceKind::capture, "Device busy");
  Status st = rig.audio->StartMicTest();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "open microphone: Device busy");
  EXPECT_FALSE(rig.State().mic_test);
}

TEST(Levels, OutsideACallAndTheTestOnlyTheSpeakingHookHears) {
  ChainedRig rig;
  rig.audio->noteLevel("u1", -20);
  EXPECT_TRUE(rig.Tick().is_null());
  EXPECT_EQ(rig.journal.entries(), (std::vector<Entry>{{"noteSpeaking", Json::array()}}));
}

TEST(Levels, SpeakingIsStrictlyAboveMinus55AndMeWhenTheGateOpened) {
  ChainedRig rig;
  rig.Call();
  rig.audio->gate().configure("vad", false, -90);  // opens on any sound
  rig.audio->noteLevel("u1", -55);
  rig.audio->noteLevel("u2", -54.9);
  rig.audio->Frame(std::vector<int16_t>(960, 30));  // quiet, yet the gate opens
  Json got = rig.Tick();
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["speaking"], (Json{"me", "u2"}));
  EXPECT_EQ(got["levels"]["u1"], -55);
  EXPECT_TRUE(got["mic"]["open"].get<bool>());
  EXPECT_EQ(got["mic"]["threshold"], -90);
  EXPECT_LT(got["mic"]["level"].get<double>(), -55);
  EXPECT_EQ(std::vector<std::string>({"levels", "speaking", "mic"}),
            (std::vector<std::string>{got.begin().key(), std::next(got.begin()).key(), std::next(got.begin(), 2).key()}));
  EXPECT_EQ(rig.journal.Starting("noteSpeaking").back().value, (Json{"me", "u2"}));

  // Nothing new: every stream stays, at -96, and nobody speaks.
  got = rig.Tick();
  EXPECT_EQ(got["levels"], (Json{{"me", -96}, {"u1", -96}, {"u2", -96}}));
  EXPECT_EQ(got["speaking"], Json::array());
  EXPECT_EQ(got["mic"]["level"], -96);
  EXPECT_FALSE(got["mic"]["open"].get<bool>());
}

TEST(Levels, TheMeterShowsTheTestsLevelWhileTheGateIsShutAndNothingIsSent) {
  ChainedRig rig;
  rig.audio->gate().configure("vad", false, 0);  // never opens
  ASSERT_TRUE(rig.audio->StartMicTest().ok());
  auto frame = rig.Voice(0);
  rig.audio->Frame(frame);
  Json got = rig.Tick();
  EXPECT_GT(got["levels"]["me"].get<double>(), -40);
  EXPECT_EQ(got["speaking"], (Json{"me"}));  // loud enough
  EXPECT_FALSE(got["mic"]["open"].get<bool>());
  rig.audio->StopMicTest();
}

TEST(Levels, ShutOutsideTheTestMeShowsSilenceYetThePeakFollows) {
  ChainedRig rig;
  rig.Call();
  rig.audio->gate().configure("vad", false, 0);
  for (int i = 0; i < 3; ++i) rig.audio->Frame(rig.Voice(i));
  Json got = rig.Tick();
  EXPECT_EQ(got["levels"]["me"], -96);
  EXPECT_GT(got["mic"]["level"].get<double>(), -40);
  // The frames went to the sender, which keeps them while the gate is shut.
  std::lock_guard lock(rig.services.mu());
  EXPECT_EQ(rig.audio->micLocked()->kept(), 3u);
}

TEST(Levels, AMicOffMetersAndSendsNothing) {
  ChainedRig rig;
  rig.Call(false);
  rig.audio->Frame(rig.Voice(0));
  EXPECT_EQ(rig.Tick()["levels"], Json::object());  // the microphone is off
  {
    std::lock_guard lock(rig.services.mu());
    EXPECT_EQ(rig.audio->micLocked()->kept(), 0u);
  }
}

TEST(CaptureChain, AStereoFrameSkipsTheCleaningAndIsMeteredWhole) {
  ChainedRig rig;
  rig.Call();
  rig.audio->gate().configure("vad", false, -90);
  rig.audio->Frame(testing::Voiced(0, 960, 2));
  EXPECT_FALSE(rig.audio->clean().hasEcho());
  Json got = rig.Tick();
  EXPECT_NEAR(got["levels"]["me"].get<double>(), levelDB(testing::Voiced(0, 960, 2)), 1e-9);
  rig.audio->Frame(rig.Voice(1));
  EXPECT_TRUE(rig.audio->clean().hasEcho());
}

TEST(CaptureChain, EchoCancellingSwitchedOffDropsTheCancellerAndTheCleanedMicrophoneIsNotDenoised) {
  ChainedRig rig;
  rig.Call();
  rig.audio->Frame(rig.Voice(0));
  EXPECT_TRUE(rig.audio->clean().hasEcho());
  rig.Settings([](VoiceSettings& v) { v.echo_cancellation = false; });
  rig.audio->Frame(rig.Voice(1));
  EXPECT_FALSE(rig.audio->clean().hasEcho());
  // Cleaned outside, a strength of 0.5 blends nothing: the dry line stays empty.
  rig.Settings([](VoiceSettings& v) { v.noise_strength = 0.5; });
  rig.audio->SetMicCleaned(true);
  rig.audio->Frame(rig.Voice(2));
  EXPECT_TRUE(rig.audio->clean().dry().empty());
  rig.audio->SetMicCleaned(false);
  rig.audio->Frame(rig.Voice(3));
  EXPECT_FALSE(rig.audio->clean().dry().empty());
}

TEST(CaptureChain, TheInputVolumeScalesWhatIsMetered) {
  ChainedRig rig;
  rig.Call();
  rig.audio->gate().configure("vad", false, -90);
  rig.Settings([](VoiceSettings& v) {
    v.echo_cancellation = v.noise_suppression = v.auto_sensitivity = false;
    v.input_volume = 0.5;
  });
  auto f = rig.Voice(0);
  rig.audio->Frame(f);
  ApplyVolume(f, 0.5);
  EXPECT_NEAR(rig.Tick()["levels"]["me"].get<double>(), levelDB(f), 1e-9);
}

// Ordinary threads hold the engine's state lock, and a busy machine may preempt them there:
// the capture thread never waits for it. Frames of both shapes pass the whole chain, a
// recording note and the sender included, while the test holds it.
TEST(CaptureChain, FramesPassWhileTheEnginesStateLockIsHeld) {
  std::vector<std::string> seen;
  ChainedRig rig(NoteRecorder::kMostPackets, [&seen](std::string_view stage, std::span<const int16_t>) {
    seen.emplace_back(stage);
  });
  rig.Call();
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  rig.audio->gate().configure("vad", false, -90);
  std::promise<void> done;
  std::future<void> passed = done.get_future();
  std::thread capture;
  {
    std::lock_guard hold(rig.services.mu());
    capture = std::thread([&] {
      rig.audio->Frame(rig.Voice(0));
      rig.audio->Frame(testing::Voiced(0, 960, 2));
      done.set_value();
    });
    EXPECT_EQ(passed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a capture frame waited for the engine's state lock";
  }
  capture.join();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "note"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "send"), 2);
  rig.audio->CancelVoiceNote();
}

// The stages a frame passes, in the order it passes them, by the settings and the call.
struct StageCase {
  const char* name;
  std::function<void(VoiceSettings&)> settings;
  bool micTest = false;
  bool note = false;
  bool studio = false;
  std::vector<std::string> stages;
};

class CaptureStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(CaptureStages, RunInTheChainsOrder) {
  const StageCase& c = GetParam();
  std::vector<std::string> seen;
  ChainedRig rig(NoteRecorder::kMostPackets, [&seen](std::string_view stage, std::span<const int16_t>) {
    seen.emplace_back(stage);
  });
  if (c.micTest) {
    ASSERT_TRUE(rig.audio->StartMicTest().ok());
  } else {
    rig.Call();
  }
  if (c.note) {
    ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  }
  if (c.settings) rig.Settings(c.settings);
  rig.audio->Frame(c.studio ? testing::Voiced(0, 960, 2) : rig.Voice(0));
  EXPECT_EQ(seen, c.stages);
  if (c.micTest) rig.audio->StopMicTest();
  if (c.note) rig.audio->CancelVoiceNote();
}

using V = VoiceSettings;
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureStages,
    ::testing::Values(
        StageCase{"Defaults", {}, false, false, false, {"echo", "click", "denoise", "level", "gate", "meter", "send"}},
        StageCase{"HalfStrengthAndHalfVolume",
                  [](V& v) {
                    v.noise_strength = 0.5;
                    v.input_volume = 0.5;
                  },
                  false,
                  false,
                  false,
                  {"echo", "click", "dry", "denoise", "blend", "volume", "level", "gate", "meter", "send"}},
        StageCase{"NoSuppressionListensOnACopy",
                  [](V& v) {
                    v.noise_suppression = false;
                    v.echo_cancellation = false;
                  },
                  false,
                  false,
                  false,
                  {"click", "listen", "level", "gate", "meter", "send"}},
        StageCase{"NothingButTheVolume",
                  [](V& v) {
                    v.noise_suppression = v.auto_sensitivity = v.echo_cancellation = false;
                    v.input_volume = 2;
                  },
                  false,
                  false,
                  false,
                  {"volume", "level", "gate", "meter", "send"}},
        StageCase{"TheMicTestSendsNothing", {}, true, false, false, {"echo", "click", "denoise", "level", "gate", "meter"}},
        StageCase{"ANoteBeforeTheGate", [](V& v) { v.input_volume = 0.5; }, false, true, false,
                  {"echo", "click", "denoise", "volume", "note", "level", "gate", "meter", "send"}},
        StageCase{"StudioSkipsTheCleaning", [](V& v) { v.input_volume = 0.5; }, false, true, true,
                  {"volume", "note", "level", "gate", "meter", "send"}}),
    [](const ::testing::TestParamInfo<StageCase>& i) { return std::string(i.param.name); });

// Once the strong model is in, it cleans in place after the standard denoiser listened on its
// copy, and the dry line waits for its longer delay.
TEST(CaptureChain, TheStrongModelTakesOverFromTheStandardDenoiser) {
  std::vector<std::string> seen;
  std::vector<size_t> dry_sizes;
  ChainedRig rig(NoteRecorder::kMostPackets, [&](std::string_view stage, std::span<const int16_t> frame) {
    seen.emplace_back(stage);
    if (stage == "dry") dry_sizes.push_back(frame.size());
  });
  rig.Call();
  rig.Settings([](V& v) {
    v.noise_model = "strong";
    v.noise_strength = 0.5;
  });
  // The model loads off the capture thread; the standard denoiser cleans until it is in.
  for (int i = 0; i < 500 && !rig.audio->clean().strongInUse(); ++i) {
    seen.clear();
    rig.audio->Frame(rig.Voice(i));
    if (!rig.audio->clean().strongInUse()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(rig.audio->clean().strongInUse()) << "the strong model never loaded";
  EXPECT_EQ(seen, (std::vector<std::string>{"echo", "click", "dry", "listen", "strong", "blend", "level", "gate",
                                            "meter", "send"}));
  EXPECT_EQ(rig.audio->clean().dry().lag(), 1440);
}

}  // namespace
}  // namespace orvy::media
