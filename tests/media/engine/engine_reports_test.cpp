// The engine's reports of its own state, compared as parsed JSON: "VOICE_STATE" (none
// outside a call), "voice:me", "voice:error", and the stage's small states.
#include <gtest/gtest.h>

#include "engine_rig.h"

namespace orvy::media {
namespace {

using testing::EngineRig;
using testing::Entry;

// One row's starting condition for both reports. Put writes each part where the engine reads it,
// so a case needs no join. A default State has an empty channel, which stands for no call.
struct State {
  std::string channel;
  AudioState audio;
  ShareState share;
  // Goes into the engine's share_told and comes out as share_layers. While it is empty, "voice:me"
  // carries null and "VOICE_STATE" leaves the key out.
  std::vector<LayerSpec> told;
  bool plain = false;  // a stage listener: frames go unsealed
  bool studio_setting = false;
};

// Sets up a case without producing a report, so the journal holds nothing but what the test asks
// for later. The engine's lock is taken only for the fields written directly.
void Put(EngineRig& rig, const State& s) {
  rig.audio->SetState(s.audio);
  rig.share->SetState(s.share);
  std::lock_guard lock(rig.engine->mu());
  rig.engine->fields().channel_id = s.channel;
  rig.engine->fields().share_told = s.told;
  rig.engine->fields().settings.studio = s.studio_setting;
  rig.engine->crypt().SetPlain(s.plain);
}

ShareState Sharing(std::string title) {
  ShareState s;
  s.sharing = true;
  s.title = std::move(title);
  s.codec = "openh264";
  s.height = 1080;
  s.fps = 30;
  return s;
}

TEST(EngineReports, PayloadsOfVoiceStateAndVoiceMe) {
  State idle;
  State call;
  call.channel = "77";
  State muted = call;
  muted.audio.self_mute = true;
  muted.audio.self_deaf = true;
  muted.audio.sound = Sound{64, 128, 256, true};
  muted.studio_setting = true;
  State told = call;
  told.share = Sharing("Terminal");
  told.told = {{1080, 30}, {360, 15}};
  State untold = call;
  untold.share = Sharing("Terminal");
  State watch = call;
  watch.share.watching = "1";
  watch.share.watch_lines = 720;
  // The primary "1" and the ":cam" key both stay out of also_watching, so that list is empty here,
  // while "voice:me" names both keys.
  watch.share.watch_set = {{"1", 720}, {"2:cam", 360}};
  watch.share.cameras = {"2"};
  State watch_other = call;
  watch_other.share.watching = "1";
  watch_other.share.watch_lines = 1080;
  // The primary "1" is missing from this set, yet "voice:me" must put it first: "1", "3", "3:cam".
  // "VOICE_STATE" lists just stream 3 with its 480 lines.
  watch_other.share.watch_set = {{"3", 480}, {"3:cam", 360}};
  State listener = call;
  // A plain call reports sealed as true, while an ordinary call that was given no keys reports
  // false.
  listener.plain = true;
  State studio = call;
  // The live flag drives studio in "voice:me"; the setting drives studio in "VOICE_STATE". The
  // muted case and this one each turn on a single one of them to keep the two apart.
  studio.audio.studio_live = true;
  // One below 96'000, so that cutting and rounding differ: 95'999 / 1000 is reported as 95, not
  // 96.
  studio.audio.studio_bps = 95'999;

  // Each case as the difference from a call with nothing going on (a JSON merge patch).
  const char* kState = R"({"self_mute":false,"self_deaf":false,"streaming":false,"camera":false,"share_height":0,
      "share_fps":0,"watching":"","watch_lines":0,"also_watching":[],"cameras":[],"studio":false})";
  // The null for share_layers has to stand in this base, because a null inside a merge patch
  // removes the key instead of setting it.
  const char* kMe = R"({"channel_id":"77","mute":false,"deaf":false,"sharing":false,"share_title":"",
      "share_codec":"","share_height":0,"share_fps":0,"share_layers":null,"camera":false,"watching":"",
      "watch_set":[],"hear_all":false,"mic_test":false,"sealed":false,
      "sound":{"voice_kbps":0,"share_sound_kbps":0,"studio_kbps":0,"no_fec":false},"studio":false,"studio_kbps":0})";
  struct Case {
    const char* name;
    State state;
    const char* voice_state;  // nullptr when none goes out
    const char* voice_me;
  };
  const Case cases[] = {
      {"idle", idle, nullptr, R"({"channel_id":""})"},
      {"in a call", call, "{}", "{}"},
      {"muted and deafened with a budget and the studio setting", muted,
       R"({"self_mute":true,"self_deaf":true,"studio":true})",
       R"({"mute":true,"deaf":true,"sound":{"voice_kbps":64,"share_sound_kbps":128,"studio_kbps":256,"no_fec":true}})"},
      {"sharing with told layers", told,
       R"({"streaming":true,"share_height":1080,"share_fps":30,
           "share_layers":[{"height":1080,"fps":30},{"height":360,"fps":15}]})",
       R"({"sharing":true,"share_title":"Terminal","share_codec":"openh264","share_height":1080,"share_fps":30,
           "share_layers":[{"height":1080,"fps":30},{"height":360,"fps":15}]})"},
      {"sharing before any layers were told", untold, R"({"streaming":true,"share_height":1080,"share_fps":30})",
       R"({"sharing":true,"share_title":"Terminal","share_codec":"openh264","share_height":1080,"share_fps":30})"},
      {"watching the primary and a camera", watch, R"({"watching":"1","watch_lines":720,"cameras":["2"]})",
       R"({"watching":"1","watch_set":["1","2:cam"]})"},
      {"a watch set without its primary", watch_other,
       R"({"watching":"1","watch_lines":1080,"also_watching":[{"stream":"3","lines":480}]})",
       R"({"watching":"1","watch_set":["1","3","3:cam"]})"},
      {"a listener without keys", listener, "{}", R"({"sealed":true})"},
      {"studio sound live", studio, "{}", R"({"studio":true,"studio_kbps":95})"},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case keeps state and journal entries from leaking into the next.
    EngineRig rig;
    Put(rig, c.state);
    rig.engine->sendState();
    rig.engine->emitMe();
    std::vector<Entry> want;
    if (c.voice_state != nullptr) {
      Json state = Json::parse(kState);
      // A merge patch replaces only the keys it names, and an array as a whole, so "{}" expects
      // the base unchanged.
      state.merge_patch(Json::parse(c.voice_state));
      want.push_back({"send VOICE_STATE", state});
    }
    Json me = Json::parse(kMe);
    me.merge_patch(Json::parse(c.voice_me));
    want.push_back({"emit voice:me", me});
    // Compares the whole journal in order, so an extra message or a swapped pair fails as well.
    EXPECT_EQ(rig.journal.entries(), want) << c.name;
  }
}

TEST(EngineReports, StageStatesGoOutOnlyInACall) {
  EngineRig rig;
  rig.engine->SetHand(true);
  rig.engine->Speak(true);
  rig.engine->sendState();
  EXPECT_TRUE(rig.journal.entries().empty());
  rig.SetChannel("5");
  // The rig journals a send even when it makes it fail, which is why both messages are still
  // expected below.
  rig.send_fails = true;  // a send error is ignored
  rig.engine->SetHand(true);
  rig.engine->Speak(false);
  EXPECT_EQ(rig.journal.entries(), (std::vector<Entry>{{"send VOICE_STATE", {{"hand", true}}},
                                                       {"send VOICE_STATE", {{"speak", false}}}}));
}

TEST(EngineReports, AnErrorReachesThePageAsItIsAndTheLogOnOneLine) {
  EngineRig rig;
  // Holds a line break, quotes and a terminal escape, each of which must reach the page untouched
  // but be escaped in the log.
  const std::string text = "room closed\nby \"mod\"\x1b[31m";
  ::testing::internal::CaptureStderr();
  rig.engine->emitError(Error(text));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.journal.entries(), (std::vector<Entry>{{"emit voice:error", {{"message", text}}}}));
  // The single line break allowed is the one that ends the log line; the one inside the text must
  // not add a second.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // In the raw literal the backslashes are real characters; the ordinary literal joined to it adds
  // the true line end.
  EXPECT_NE(log.find(R"(media: room closed\nby \"mod\"\x1b[31m)" "\n"), std::string::npos) << log;
}

TEST(EngineReports, ReportsAndCountersGoToTheirHooksWhenSet) {
  EngineRig rig;
  // Without hooks both calls are dropped silently and nothing is kept for later: these two do not
  // turn up once the hooks are set.
  rig.engine->reportLine(1, "watch.stats", Json{{"fps", 30}});
  rig.engine->countEvent("video_sampled", Json{{"fps", 30}});
  EXPECT_TRUE(rig.journal.entries().empty());
  rig.engine->SetReporter([&](int level, const std::string& line, const Json& props) {
    rig.journal.Add("report " + line, Json{{"level", level}, {"properties", props}});
  });
  rig.engine->SetCounter([&](const std::string& event, const Json& props) { rig.journal.Add("count " + event, props); });
  rig.engine->reportLine(2, "share.cut", Json{{"to_kbps", 900}});
  rig.engine->countEvent("share_sampled", Json{{"fps", 30}});
  // A count without properties never reaches the hook, so just the call before it is expected.
  rig.engine->countEvent("share_sampled", std::nullopt);
  // The counter adds the platform to the properties it was given, while a report's level and
  // properties pass through unchanged.
  EXPECT_EQ(rig.journal.entries(),
            (std::vector<Entry>{{"report share.cut", {{"level", 2}, {"properties", {{"to_kbps", 900}}}}},
                                {"count share_sampled", {{"fps", 30}, {"platform", "linux"}}}}));
}

}  // namespace
}  // namespace orvy::media
