// ApplySettings against the hand-overs the audio side records, in their order: the capture
// chain's settings, studio (and "VOICE_STATE" in a call), the gate's mode and threshold,
// the war-cry key flag, the output gain, each user's gain, the keys, and the devices when
// they changed in a call or a test.
#include <gtest/gtest.h>

#include "engine_rig.h"

namespace orvy::media {
namespace {

using testing::Args;
using testing::EngineRig;
using testing::Entry;

// The hand-overs every apply makes, for the record `s`.
std::vector<Entry> Common(const VoiceSettings& s, bool cry_key) {
  // The order is part of what is checked: gate, war-cry flag and output gain come ahead of the
  // users' gains.
  std::vector<Entry> out = {
      {"audio.configureGate", Args(s.mode, s.auto_sensitivity, s.threshold_db)},
      {"audio.setCryKey", Args(cry_key)},
      {"audio.setOutput", Args(s.output_volume)},
  };
  // The table is a sorted map, so the gains go out by user id, whatever order they were set in.
  for (const auto& [user, volume] : s.user_volumes) out.push_back({"audio.setVolume", Args(user, volume)});
  // The keys come last, after every gain, and are handed over even when no key setting changed.
  out.push_back({"audio.updatePTT", Args()});
  return out;
}

// Takes the first list by value, so a case can extend the result of Common without changing
// anything shared.
std::vector<Entry> Cat(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Entry kStartAudio{"audio.startAudio", Args()};
const Entry kUpdateStudio{"audio.updateStudio", Args()};
const Entry kSettingsChanged{"audio.settingsChanged", Args()};

TEST(EngineSettings, ApplyHandsOverInItsOrder) {
  VoiceSettings d = DefaultVoiceSettings();
  // Starts from the defaults each time, so every record differs from them only by what its case is
  // about.
  auto with = [&](auto change) {
    VoiceSettings s = d;
    change(s);
    return s;
  };
  VoiceSettings xyz = with([](VoiceSettings& s) { s.mode = "xyz"; });
  VoiceSettings top = with([](VoiceSettings& s) {
    s.threshold_db = 0;
    s.auto_sensitivity = false;
  });
  VoiceSettings quiet = with([](VoiceSettings& s) { s.output_volume = 0.3; });
  // Used twice: in a call the change restarts the devices, while idle it is only stored.
  VoiceSettings headset = with([](VoiceSettings& s) { s.output_device = "Headset"; });
  VoiceSettings usb_mic = with([](VoiceSettings& s) { s.input_device = "USB"; });
  // In a call the message goes out between updateStudio and the common hand-overs and already says
  // studio is true, so the new settings must be in place before it is sent.
  VoiceSettings studio = with([](VoiceSettings& s) { s.studio = true; });
  // The same held key gives true in the default mode and false here, so the flag depends on the
  // new mode as well as on the key.
  VoiceSettings toggle = with([](VoiceSettings& s) { s.war_cry_mode = "toggle"; });
  VoiceSettings volumes = with([](VoiceSettings& s) { s.user_volumes = {{"1", 0.5}, {"2", 2.5}}; });

  AudioState mic_test;
  mic_test.mic_test = true;
  AudioState cry_held;
  cry_held.cry_key_held = true;

  struct Case {
    const char* name;
    VoiceSettings next;
    std::string channel;  // "" outside a call
    AudioState audio;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"a mode the gate refuses goes to it all the same", xyz, "", {}, Common(xyz, false)},
      {"threshold 0, manual", top, "", {}, Common(top, false)},
      {"output volume in a call restarts nothing", quiet, "5", {}, Common(quiet, false)},
      {"output device in a call restarts the devices", headset, "5", {}, Cat(Common(headset, false), {kStartAudio})},
      {"input device in the mic test restarts the devices", usb_mic, "", mic_test,
       Cat(Common(usb_mic, false), {kStartAudio})},
      {"output device when idle restarts nothing", headset, "", {}, Common(headset, false)},
      {"studio on outside a call sends nothing", studio, "", {}, Cat({kUpdateStudio}, Common(studio, false))},
      {"studio on in a call sends its state", studio, "5", {},
       Cat({kUpdateStudio,
            {"send VOICE_STATE", Json::parse(R"({"self_mute":false,"self_deaf":false,"streaming":false,
              "camera":false,"share_height":0,"share_fps":0,"watching":"","watch_lines":0,"also_watching":[],
              "cameras":[],"studio":true})")}},
           Common(studio, false))},
      {"the war-cry key held in hold mode keeps the gate's flag", d, "", cry_held, Common(d, true)},
      {"the war-cry key held as the mode becomes toggle drops it", toggle, "", cry_held, Common(toggle, false)},
      {"every user's volume", volumes, "", {}, Common(volumes, false)},
  };
  for (const Case& c : cases) {
    EngineRig rig;
    // The channel and the audio state must be set before the apply, which reads them to decide on
    // "VOICE_STATE" and a device restart.
    rig.SetChannel(c.channel);
    rig.audio->SetState(c.audio);
    rig.engine->ApplySettings(c.next);
    // The capture chain hears of the change ahead of everything else, in every case.
    EXPECT_EQ(rig.journal.entries(), Cat({kSettingsChanged}, c.want)) << c.name;
    // Even the mode "xyz" is kept as it is; storing settings does not correct them.
    EXPECT_EQ(rig.engine->Settings(), c.next) << c.name << ": stored as given";
  }
}

TEST(EngineSettings, ADeviceThatFailsToRestartIsTheUsersError) {
  EngineRig rig;
  rig.SetChannel("5");
  rig.audio->script.Fail("startAudio", Error("the output device went away"));
  VoiceSettings s = DefaultVoiceSettings();
  s.output_device = "Gone";
  ::testing::internal::CaptureStderr();
  // ApplySettings returns nothing, so "voice:error" is how the failure reaches the user. Capturing
  // stderr keeps its log line out of the test's output.
  rig.engine->ApplySettings(s);
  ::testing::internal::GetCapturedStderr();
  std::vector<Entry> errors = rig.journal.Starting("emit voice:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value, Json({{"message", "the output device went away"}}));
}

TEST(EngineSettings, SettingsIsACopy) {
  EngineRig rig;
  VoiceSettings s = DefaultVoiceSettings();
  s.user_volumes = {{"1", 0.5}};
  rig.engine->ApplySettings(s);
  VoiceSettings copy = rig.engine->Settings();
  // Changes one entry and adds another, so a table shared with the engine would show up either
  // way.
  copy.user_volumes["1"] = 2;
  copy.user_volumes["9"] = 1;
  s.user_volumes.clear();  // the caller's table was copied too
  // Neither the edits to the returned copy nor the caller's clear may show: user 1 still has 0.5
  // and user 9 does not exist.
  EXPECT_EQ(rig.engine->Settings().user_volumes, (std::map<std::string, double>{{"1", 0.5}}));
}

}  // namespace
}  // namespace orvy::media
