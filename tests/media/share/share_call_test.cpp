// The own share over a real connection to the stand-in media server, with the real share
// side on a capture bridge whose fake native layer answers each forced key frame with an
// IDR of that layer: the re-offer's tracks, picture-loss requests, the lowest layer's
// viewer estimate and the server's "missing_permission".
#include <gtest/gtest.h>

#include <iostream>

#include <thread>

#include "call_fixture.h"
#include "media/base/h264_payload.h"
#include "media/share/share_side.h"
#include "share_side_fakes.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;

// Made before the engine, which the bridge is handed to.
struct ShareNative {
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(native);
};

class ShareCall : protected ShareNative, public CallTest {
 protected:
  ShareCall()
      : CallTest([b = bridge](std::shared_ptr<rtc::GlibLoop> loop,
                              std::shared_ptr<Taps>) { return WithShareSide(std::move(loop), b); },
                 VoiceSections()) {
    native->on_key = [b = std::weak_ptr<CaptureBridge>(bridge)](int layer) {
      if (auto bridge = b.lock()) bridge->orvyShareFrame(layer, FullHDKeyUnit(), true, true);
    };
  }
};

TEST_F(ShareCall, TheShareOverTheStandInServer) {
  ASSERT_NO_FATAL_FAILURE(JoinPlain("c1"));

  ShareSide& side = rig.engine->share();
  // At most 360 lines the top stays under its ceiling and leaves the lower layers a spare.
  ASSERT_TRUE(side.StartShare("display:1", "Screen", 360, 60, true).ok());
  ASSERT_TRUE(rig.clock->AwaitPending(3));  // the loop, the pictures, the quiet watcher
  Json state = LastSent("VOICE_STATE");
  EXPECT_EQ(state["streaming"], true);
  EXPECT_EQ(state["share_layers"].size(), 3u);

  // The server offers again after the state that shows the share.
  ASSERT_NO_FATAL_FAILURE(OfferShare());
  std::shared_ptr<rtc::PeerConnection> pc = Pc();
  std::vector<std::string> ids;
  std::vector<uint32_t> ssrcs;
  for (const auto& s : pc->GetSenders()) {
    ids.push_back(s->track()->id());
    ssrcs.push_back(s->ssrc());
  }
  ASSERT_EQ(ids, (std::vector<std::string>{"audio", "video", "video:1", "video:2", "shareaudio"}));

  // The loop learns the picture and starts 540p60 and 360p30 below it.
  Step(300ms);
  EXPECT_EQ(native->Count("layer 1 540 60"), 1u);
  EXPECT_EQ(native->Count("layer 2 360 30"), 1u);

  // The server's estimate for the lowest running layer caps that layer (the lower layers
  // keep making frames meanwhile, so none of them counts as failed).
  const std::vector<rtc::RtcpPacket> remb{rtc::Remb{.sender_ssrc = 1111, .bitrate = 300'000, .ssrcs = {ssrcs[3]}}};
  bool capped = false;
  for (int i = 0; i < 200 && !capped; ++i) {
    (void)server->rtc()->SendRtcp(remb);
    for (int layer : {1, 2}) bridge->orvyShareFrame(layer, FullHDKeyUnit(), true, true);
    std::this_thread::sleep_for(20ms);
    Step(50ms);
    capped = native->Count("bitrate 2 300000") > 0;
  }
  EXPECT_TRUE(capped) << ::testing::PrintToString(native->Calls());

  // A picture-loss request on layer 1 brings an IDR on that layer (in about a frame; the
  // time is printed, a loaded machine's scheduling is no part of the check).
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  const size_t before = Keys(ssrcs[2]);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->rtc()->SendRtcp({rtc::PictureLossIndication{.sender_ssrc = 1111, .media_ssrc = ssrcs[2]}}).ok());
  ASSERT_TRUE(WaitUntil([&] { return Keys(ssrcs[2]) > before; }));
  std::cout << "key frame after the picture-loss request in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";

  // "missing_permission" while sharing ends the share with the cue.
  rig.journal.Clear();
  server->Frame("VOICE_ERROR", Json{{"code", "missing_permission"}, {"message", "You may not share here"}});
  ASSERT_TRUE(server->Drain());
  ASSERT_TRUE(rig.journal.AwaitCount("audio.PlayChime", 1));
  EXPECT_EQ(rig.journal.Starting("audio.PlayChime")[0].value, Args("unshare"));
  EXPECT_EQ(rig.journal.Starting("emit voice:error")[0].value["message"], "You may not share here");
  EXPECT_EQ(LastSent("VOICE_STATE")["streaming"], false);
  std::lock_guard lock(rig.engine->mu());
  EXPECT_FALSE(side.stateLocked().sharing);
}

}  // namespace
}  // namespace orvy::media::testing
