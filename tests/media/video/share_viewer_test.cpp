/*
 * Feeds a ShareViewer scripted RTP packets or ready-made local units and checks which units it
 * hands on and how it counts losses, freezes and rates. Most tests use a Rig, whose callbacks
 * record what the viewer reports: they push packets, advance the fake clock, call expire() where a
 * gap has to time out, and then read watched() or keyState(). The last two tests run on the steady
 * clock instead, one for a callback that re-enters its viewer and one for three threads sharing a
 * viewer.
 */
#include "media/video/share_viewer.h"

#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "internal/fec/encoder.h"
#include "media/fake_clock.h"
#include "media/h264_rtp_script.h"

namespace orvy::media {
namespace {

using testing::FakeClock;
using testing::Ms;
using testing::Rtp;

struct Rig {
  FakeClock clock;
  std::vector<bool> units;  // the key flag of each handed-on unit
  int losses = 0;
  int key_packets = 0;
  // The viewer's opener calls through this field, so a test can replace it after the viewer is
  // built. The constructor's default returns the frame unchanged.
  std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)> open;
  // Declared last, so the fields its callbacks write to are built before it and destroyed after
  // it. The callbacks capture this, so a Rig has to stay where it was built.
  ShareViewer viewer{clock.fn(), ViewerCallbacks{
                                     [this](std::span<const uint8_t> au, bool key) {
                                       EXPECT_GE(au.size(), 4u);
                                       // The OR is zero only if the three bytes are zero, which
                                       // with the 1 after them makes a four-byte Annex B start
                                       // code.
                                       EXPECT_EQ(au[0] | au[1] | au[2], 0);
                                       EXPECT_EQ(au[3], 1);
                                       units.push_back(key);
                                     },
                                     [this] { ++losses; },
                                     [this] { ++key_packets; },
                                     [this](std::span<const uint8_t> f) { return open(f); },
                                 }};
  Rig() {
    open = [](std::span<const uint8_t> f) -> Result<std::vector<uint8_t>> {
      return std::vector<uint8_t>(f.begin(), f.end());
    };
  }
  // One unit in two packets: they share a timestamp, and the marker on the second ends the unit.
  // It uses up seq and seq + 1, so the next unit starts at seq + 2.
  void key(uint16_t seq, uint32_t ts) {
    viewer.pushRTP(Rtp(seq, ts, false, 'S'));
    viewer.pushRTP(Rtp(seq + 1, ts, true, 'I'));
  }
  void delta(uint16_t seq, uint32_t ts) {
    viewer.pushRTP(Rtp(seq, ts, false, 'A'));
    viewer.pushRTP(Rtp(seq + 1, ts, true, 'D'));
  }
};

TEST(ShareViewerTest, FirstWaitIsNotAFreeze) {
  Rig r;
  r.delta(1, 1);  // dropped: the viewer starts waiting for a key frame
  r.clock.Advance(Ms(300));
  r.key(3, 2);
  r.delta(5, 3);
  ViewerStats s = r.viewer.watched();
  EXPECT_EQ(r.units, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.frames, 2);
  EXPECT_EQ(s.keyframes, 1);
  EXPECT_EQ(s.lost, 0);
  // The 300 ms passed before a first picture was shown, so there was nothing to freeze, and the
  // dropped delta frame is not counted as lost either.
  EXPECT_EQ(s.freezes, 0);
  EXPECT_EQ(s.frozen, Duration{});
  EXPECT_EQ(r.key_packets, 2);  // the SPS and the IDR packet
}

TEST(ShareViewerTest, GivenUpGapFreezesUntilTheNextKeyFrame) {
  Rig r;
  r.key(1, 1);
  r.viewer.pushRTP(Rtp(3, 2, false, 'A'));  // 4 never comes
  r.viewer.pushRTP(Rtp(5, 2, true, 'D'));
  r.delta(6, 3);
  // The gap shows when packet 5 arrives, at 0 ms. With no setPatience call it is kept open at 399
  // ms and given up at 400.
  r.clock.Advance(Ms(399));
  r.viewer.expire();
  EXPECT_EQ(r.viewer.watched().lost, 0);
  r.clock.Advance(Ms(1));
  r.viewer.expire();  // given up: the delta frame behind it is dropped
  EXPECT_TRUE(r.viewer.keyState().waiting);
  r.clock.Advance(Ms(100));
  // The freeze is counted from the moment of giving up, so this is 100 ms and not 500, and it can
  // be read while still running.
  EXPECT_EQ(r.viewer.watched().frozen, Ms(100));
  r.key(8, 4);
  ViewerStats s = r.viewer.watched();
  EXPECT_EQ(r.units, (std::vector<bool>{true, true}));
  EXPECT_EQ(s.lost, 1);
  EXPECT_EQ(s.freezes, 1);
  EXPECT_EQ(s.frozen, Ms(100));
  EXPECT_GE(r.losses, 1);
}

TEST(ShareViewerTest, ParityRebuildsTheMissingPacketAtOnce) {
  Rig r;
  // 118 is the payload type that marks parity; the parity packet below has to carry the same one.
  r.viewer.setParity(118);
  fec::Encoder enc;
  std::vector<rtc::RtpPacket> sent = {Rtp(1, 1, false, 'S'), Rtp(2, 1, false, 'I'), Rtp(3, 1, true, 'I')};
  for (const auto& p : sent) {
    enc.Add(fec::Packet{p.header.sequence_number, p.header.timestamp, p.header.marker, p.header.payload_type,
                        fec::SharedBytes(p.payload)});
  }
  // One parity packet is requested for the group of three, enough to restore the single loss.
  std::vector<std::vector<uint8_t>> parity = enc.Flush(1);
  ASSERT_EQ(parity.size(), 1u);
  r.viewer.pushRTP(sent[0]);
  r.viewer.pushRTP(sent[2]);  // 2 is lost
  rtc::RtpPacket p = Rtp(4, 1, false, 'P', 118);
  p.payload = parity[0];
  r.viewer.pushRTP(p);
  // The clock has not moved and expire() was not called, so it was the parity packet's arrival
  // that completed the unit.
  ViewerStats s = r.viewer.watched();
  EXPECT_EQ(r.units, (std::vector<bool>{true}));
  EXPECT_EQ(s.rebuilt, 1);
  EXPECT_EQ(s.lost, 0);
}

TEST(ShareViewerTest, AFrameThatDoesNotOpenIsLostAndAsks) {
  Rig r;
  r.key(1, 1);
  // Replaced only after the key frame has been opened, so the delta frame is the one that fails.
  r.open = [](std::span<const uint8_t>) -> Result<std::vector<uint8_t>> { return Error("bad trailer"); };
  r.delta(3, 2);
  ViewerStats s = r.viewer.watched();
  EXPECT_EQ(s.lost, 1);
  EXPECT_EQ(s.freezes, 1);
  EXPECT_EQ(r.losses, 1);
  EXPECT_TRUE(r.viewer.keyState().waiting);
}

TEST(ShareViewerTest, AFrameTheDepacketiserRefusesIsLost) {
  Rig r;
  r.key(1, 1);
  r.viewer.pushRTP(Rtp(3, 2, false, 'A'));
  rtc::RtpPacket open_fragment = Rtp(4, 2, true, 'F');  // a fragment that never ends
  r.viewer.pushRTP(open_fragment);
  ViewerStats s = r.viewer.watched();
  EXPECT_EQ(r.units.size(), 1u);
  EXPECT_EQ(s.lost, 1);
  EXPECT_EQ(s.freezes, 1);
  EXPECT_TRUE(r.viewer.keyState().waiting);
}

TEST(ShareViewerTest, UnpauseWaitsForAKeyFrameWithoutAFreeze) {
  Rig r;
  // The low five bits after each start code give the NAL type: 0x67 is an SPS (7), 0x65 an IDR
  // slice (5) and 0x41 below a non-IDR slice (1).
  std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x65, 0x88};
  std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41, 0x9a};
  r.viewer.feedLocal(key);
  r.viewer.feedLocal(delta);
  EXPECT_TRUE(r.viewer.setPaused(true));
  // setPaused returns whether the state changed, so repeating it gives false.
  EXPECT_FALSE(r.viewer.setPaused(true));
  r.viewer.feedLocal(key);
  EXPECT_TRUE(r.viewer.setPaused(false));
  // Dropped, because the units fed during the pause were never handed on and a delta frame could
  // refer to them. The key frame after it starts the picture again.
  r.viewer.feedLocal(delta);
  r.viewer.feedLocal(key);
  ViewerStats s = r.viewer.watched();
  EXPECT_EQ(r.units, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(s.freezes, 0);
  r.viewer.close();
  r.viewer.feedLocal(key);
  EXPECT_TRUE(r.viewer.keyState().closed);
  EXPECT_EQ(r.units.size(), 3u);
}

TEST(ShareViewerTest, BackwardJumpRestartsButAStragglerIsIgnored) {
  struct Row {
    const char* name;
    uint16_t back_to;
    int64_t lost, freezes;
    int losses;
  };
  // The newest packet is 10003, so 5000 lies 5003 behind it and 9900 only 103. The pushed packet
  // has no marker, so neither row completes a third unit.
  for (Row row : {Row{"a jump back of 5000 is a restart", 5000, 1, 1, 1},
                  Row{"a straggler 100 behind is ignored", 9900, 0, 0, 0}}) {
    Rig r;
    r.key(10000, 1);
    r.delta(10002, 2);
    r.viewer.pushRTP(Rtp(row.back_to, 3, false, 'A'));
    ViewerStats s = r.viewer.watched();
    EXPECT_EQ(s.lost, row.lost) << row.name;
    EXPECT_EQ(s.freezes, row.freezes) << row.name;
    EXPECT_EQ(r.losses, row.losses) << row.name;
    EXPECT_EQ(r.units.size(), 2u) << row.name;
  }
}

TEST(ShareViewerTest, PatienceFollowsTheRoundTrip) {
  struct Row {
    int rtt_ms, want_ms;
  };
  // The rows fit the round trip plus 350 ms, capped at 800: 100 gives 450, 450 just reaches 800,
  // and 1000 is cut to 800.
  for (Row row : {Row{1000, 800}, Row{100, 450}, Row{0, 350}, Row{450, 800}, Row{300, 650}}) {
    Rig r;
    r.viewer.setPatience(Ms(row.rtt_ms));
    EXPECT_EQ(r.viewer.patienceNow(), Ms(row.want_ms)) << row.rtt_ms;
  }
}

TEST(ShareViewerTest, TheMeterCountsTheLastSecond) {
  Rig r;
  std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x65, 0x88};
  std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41, 0x9a};
  r.viewer.feedLocal(key);
  for (int i = 1; i < 45; ++i) {
    r.clock.Advance(Ms(50));
    r.viewer.feedLocal(delta);
  }
  // Units arrived every 50 ms from 0 to 2200. At 2225 the last second holds those from 1250 to
  // 2200, which are 20 delta frames of 6 bytes, or 960 bits.
  r.clock.Advance(Ms(25));  // off the 1 s boundary
  ViewerStats s = r.viewer.watched();
  EXPECT_EQ(s.window.frames, 45);
  EXPECT_EQ(s.window.key_frames, 1);
  EXPECT_EQ(s.window.fresh_fps, 20);
  EXPECT_EQ(s.window.bits_per_second, 20 * int64_t(delta.size()) * 8);
  r.clock.Advance(Ms(1500));
  s = r.viewer.watched();
  EXPECT_EQ(s.window.fresh_fps, 0);
  EXPECT_EQ(s.window.bits_per_second, 0);
  // The rates fall to zero once the last unit is 1525 ms old, but the total stays.
  EXPECT_EQ(s.frames, 45);
}

#ifndef NDEBUG
TEST(ShareViewerDeathTest, ACallbackThatCallsItsViewerIsCaught) {
  ViewerCallbacks callbacks;
  ShareViewer* self = nullptr;
  // Runs inside feedLocal, so keyState() enters the viewer again on the same thread.
  callbacks.on_au = [&](std::span<const uint8_t>, bool) { (void)self->keyState(); };
  ShareViewer viewer(SteadyClock(), callbacks);
  self = &viewer;
  std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x65, 0x88};
  // The dying process has to print text that matches holder_; a death for another reason fails the
  // test.
  EXPECT_DEATH(viewer.feedLocal(key), "holder_");
}
#endif

// The transport's packet task, the ticker and the page's readers share one viewer.
TEST(ShareViewerTest, PacketsTicksAndReadersTogether) {
  std::atomic<int> units{0};
  ViewerCallbacks callbacks;
  callbacks.on_au = [&](std::span<const uint8_t>, bool) { ++units; };
  ShareViewer viewer(SteadyClock(), callbacks);
  std::thread packets([&] {
    for (uint16_t f = 0; f < 2000; ++f) {
      uint16_t seq = uint16_t(f * 2);
      // The frame number is also the timestamp, and every 50th frame is a key frame. The sequence
      // numbers run from 0 to 3999 without a gap, so a loss counted below would come from the
      // threads interfering.
      viewer.pushRTP(Rtp(seq, f, false, f % 50 == 0 ? 'S' : 'A'));
      viewer.pushRTP(Rtp(seq + 1, f, true, f % 50 == 0 ? 'I' : 'D'));
    }
  });
  std::thread ticker([&] {
    for (int i = 0; i < 2000; ++i) {
      viewer.expire();
      (void)viewer.keyState();
    }
  });
  for (int i = 0; i < 2000; ++i) (void)viewer.watched();
  packets.join();
  ticker.join();
  viewer.close();
  EXPECT_EQ(units.load(), 2000);
  EXPECT_EQ(viewer.watched().lost, 0);
}

}  // namespace
}  // namespace orvy::media
