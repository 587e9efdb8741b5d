// Watching over a real connection to the stand-in media server: the server forwards a
// screen share, the engine's view of it asks for a key frame with a picture-loss request
// for the stream's SSRC, and the pictures reach the page as "share:h264".
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "h264_rtp_script.h"
#include "media/share/share_side.h"
#include "media/share/share_watch.h"
#include "rtc/rtp_transceiver.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kShareSSRC = 5555;
constexpr uint8_t kH264 = 102;    // the stand-in server's payload types
constexpr uint8_t kParity = 118;

EngineOptions WithWatching(std::shared_ptr<rtc::GlibLoop> loop, std::shared_ptr<Taps>) {
  EngineOptions o = Loopback(std::move(loop), nullptr);
  o.share = MakeShareSide({});
  return o;
}

std::vector<OfferSection> WithAShare() {
  std::vector<OfferSection> sections = VoiceSections();
  sections.push_back({.kind = MediaKind::video, .direction = rtc::Direction::sendonly, .ssrcs = {kShareSSRC},
                      .msid_stream = "B:screen", .msid_track = "v1", .parity = true});
  return sections;
}

class WatchCall : public CallTest {
 protected:
  WatchCall() : CallTest(WithWatching, WithAShare()) {}

  size_t PLIs(uint32_t ssrc) {
    size_t n = 0;
    for (const rtc::RtcpPacket& p : server->rtc()->ReceivedRtcp()) {
      if (auto* pli = std::get_if<rtc::PictureLossIndication>(&p); pli && pli->media_ssrc == ssrc) ++n;
    }
    return n;
  }
  // A key frame of the share: its SPS, then its IDR slice.
  void SendKey(uint16_t seq, uint32_t ts) {
    for (const char kind : {'S', 'I'}) {
      rtc::RtpPacket p = Rtp(seq, ts, kind == 'I', kind, kH264);
      p.header.ssrc = kShareSSRC;
      ASSERT_TRUE(server->rtc()->SendRtp(p).ok());
      ++seq;
    }
  }
};

TEST_F(WatchCall, AForwardedShareIsAskedForAKeyFrameAndReachesThePage) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 1));
  ASSERT_TRUE(server->Drain());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  rig.engine->crypt().SetPlain(true);

  rig.engine->share().WatchStreams("B", {{"B", 1080}});
  EXPECT_EQ(LastSent("VOICE_STATE")["watching"], "B");

  // The track appears with its first packet; its view asks at once for a key frame.
  uint16_t seq = 1;
  uint32_t ts = 0;
  ASSERT_TRUE(WaitUntil([&] {
    SendKey(seq, ts += 3000);
    seq += 2;
    return PLIs(kShareSSRC) > 0;
  }));
  std::shared_ptr<rtc::TrackRemote> track;
  for (const auto& t : Pc()->GetTransceivers()) {
    if (auto r = t->receiver()->track(); r && r->ssrc() == kShareSSRC) track = r;
  }
  ASSERT_TRUE(track);
  EXPECT_EQ(ParityTypeOf(*Pc(), track), kParity);

  ASSERT_TRUE(WaitUntil([&] {
    SendKey(seq, ts += 3000);
    seq += 2;
    return rig.journal.Count("emit share:h264") > 0;
  }));
  Json frame = rig.journal.Starting("emit share:h264")[0].value;
  EXPECT_EQ(frame["user_id"], "B");
  EXPECT_EQ(frame["key"], true);
  EXPECT_EQ(frame["seq"], 1);

  // The page lost the picture: another request goes out for the same stream.
  const size_t before = PLIs(kShareSSRC);
  rig.clock->Advance(250ms);  // the last request is no longer recent
  rig.engine->share().RequestKeyframe("B");
  EXPECT_TRUE(WaitUntil([&] { return PLIs(kShareSSRC) > before; }));
}

}  // namespace
}  // namespace orvy::media::testing
