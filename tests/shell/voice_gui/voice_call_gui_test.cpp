// A voice call through the real shell and a real page: the page signs in to the fake chat
// service, joins its voice room (the demo's, over real ICE, DTLS and SRTP to the in-process
// media server on 127.0.0.1), hands over the room's frame keys, sees the sealed call come up,
// hears bram speak in it and leaves it.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "demo_voice.h"
#include "fake_service/community_routes.h"
#include "fake_service/signin_routes.h"
#include "page_run.h"
#include "platform/embedded.h"

const orvy::platform::EmbeddedFiles& VoiceCallPage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;

TEST(VoiceCallGui, ThePageJoinsTheRoomSealedAndHearsTheRoom) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  fake::CommunityRoutes community(service, routes);
  community.AddGuild("2001", "Demo crew");
  community.AddChannel("2001", demo::VoiceRoom::kRoom, "general");
  demo::VoiceRoom room(community);

  orvy::testing::TempDir tmp;
  // The switch that lets the engine reach a media server on this machine.
  testing::PageRun run = testing::RunPage(
      VoiceCallPage(), service.url(),
      {{"ORVY_CONFIG_DIR", (tmp.path() / "cfg").string()}, {"ORVY_VOICE_LOOPBACK", "1"}}, {},
      // The client's own sound side, on the sound server the test runs with.
      [](Launch& launch) { launch.deps.engine.audio = nullptr; });
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.report.is_null()) << "the page never reported";
  ASSERT_FALSE(run.report.contains("failed")) << run.report.dump();
  EXPECT_EQ(run.report["taken"], true);
  EXPECT_EQ(run.report["channel"], demo::VoiceRoom::kRoom);
  EXPECT_EQ(run.report["after"], "");
  // bram among those speaking ("me" may join him: the private server's microphone hears its
  // speakers, as a room does).
  const ordered_json& speaking = run.report["speaking"];
  EXPECT_NE(std::find(speaking.begin(), speaking.end(), demo::VoiceRoom::kSpeaker), speaking.end()) << speaking;
  // The first report of the call names its channel; the last, after the leave, none.
  std::vector<std::string> channels;
  for (const ordered_json& e : run.report["events"]) {
    if (e["name"] == "voice:me") channels.push_back(e["value"]["channel_id"]);
  }
  // bram's sealed tone reached the engine through the call: it opens and decodes without a word.
  for (const ordered_json& e : run.report["events"]) EXPECT_NE(e["name"], "voice:error") << e.dump();
  ASSERT_FALSE(channels.empty());
  EXPECT_EQ(channels.front(), demo::VoiceRoom::kRoom);
  EXPECT_EQ(channels.back(), "");
}

}  // namespace
}  // namespace orvy::shell
