// The microphone sender on a recording track and real FrameCrypts: what it writes, in
// which order, with which numbers and marks; each payload opened by the other side and
// compared with what a twin encoder makes of the frames that should have gone out.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio_signals.h"
#include "crypt_fixture.h"
#include "media/audio/mic_sender.h"
#include "recording_writer.h"

namespace orvy::media {
namespace {

using testing::RecordingWriter;
using testing::Sent;
using testing::Voiced;

// As the cases below use it: whether the gate is open, how many kept frames may go out when it
// opens, and whether the microphone is muted.
const GateAnswer kOpen{true, 2, false};
GateAnswer Open(int count) { return {true, count, false}; }
const GateAnswer kShut{false, 2, false};
const GateAnswer kMuted{false, 2, true};

struct Head {
  uint16_t seq;
  uint32_t ts;
  bool marker;
  bool operator==(const Head&) const = default;
};

// GoogleTest finds this by argument type and prints failed comparisons with it instead of raw
// bytes.
void PrintTo(const Head& h, std::ostream* os) {
  *os << "{seq " << h.seq << ", ts " << h.ts << (h.marker ? ", marked}" : "}");
}

class MicSenderTest : public testing::CallTest {
 protected:
  void SetUp() override {
    track = testing::MicTrackTo(writer);
    ASSERT_NE(track, nullptr);
    // Without keys alice's frames would not go out at all, so these come before the sender is
    // used. The tune call below has to leave the encoder's output as NewOpusEncoder(0) gives it,
    // since Twin does not tune its own.
    BothSetKeys(1);
    ASSERT_TRUE(alice.Ready());
    sender = std::make_unique<MicSender>(track, *NewOpusEncoder(0), alice);
    ASSERT_TRUE(sender->tune(1, 0, true).ok());
  }

  // Frame i of the microphone: a tone at its place in time.
  static std::vector<int16_t> Frame(size_t i, int channels = 1) { return Voiced(i * 960, 960, channels); }

  void Feed(size_t i, const GateAnswer& gate, bool auto_gain = false, bool war_cry = false) {
    std::vector<int16_t> f = Frame(i);
    sender->frame(f, gate, auto_gain, war_cry);
  }

  // What the twin encoder makes of these frames, in this order.
  static std::vector<std::vector<uint8_t>> Twin(const std::vector<size_t>& frames, bool auto_gain = false) {
    // Opus and the gain both carry state from frame to frame, so equal bytes show that the
    // sender's encoder saw the same frames in the same order, with no unsent frame in between.
    auto enc = *NewOpusEncoder(0);
    Agc agc;
    std::vector<std::vector<uint8_t>> out;
    for (size_t i : frames) {
      std::vector<int16_t> f = Frame(i);
      if (auto_gain) agc.process(f);
      auto p = *enc->encode(f);
      out.emplace_back(p.begin(), p.end());
    }
    return out;
  }

  // The payloads as bob opens them.
  std::vector<std::vector<uint8_t>> Opened() {
    std::vector<std::vector<uint8_t>> out;
    for (const Sent& s : writer->sent) {
      auto opened = bob.Open(s.payload);
      EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text());
      // A payload that does not open leaves an empty entry, so the later ones keep their place.
      out.push_back(opened.ok() ? *opened : std::vector<uint8_t>{});
    }
    return out;
  }

  std::vector<Head> Heads() const {
    std::vector<Head> out;
    for (const Sent& s : writer->sent) out.push_back({s.header.sequence_number, s.header.timestamp, s.header.marker});
    return out;
  }

  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<rtc::LocalRtpTrack> track;
  std::unique_ptr<MicSender> sender;
};

// Two counters part ways here: the sequence number grows per packet sent, the timestamp by 960 per
// frame fed, sent or not. In the first case frame 10 opens the gate at 9600 and 3 kept frames go
// ahead of it, oldest first, from frame 7 at 9600 - 2880 = 6720. The marker sits on the first
// packet after an opening.
TEST_F(MicSenderTest, OpeningSendsTheNewestKeptFramesFirst) {
  struct Case {
    const char* name;
    std::vector<GateAnswer> gates;  // frame i gets gates[i]
    std::vector<Head> heads;
    std::vector<size_t> frames;  // the frames that went out, in order
  };
  std::vector<GateAnswer> ten_shut(10, kShut);
  auto then = [](std::vector<GateAnswer> g, std::initializer_list<GateAnswer> more) {
    g.insert(g.end(), more);
    return g;
  };
  // In "shut again keeps anew" frames 2 to 4 are kept, but Open(2) lets just 3 and 4 go, so the
  // timestamp jumps from 960 to 2880 while the number goes from 1 to 2.
  std::vector<Case> cases = {
      {"shut 10, open with 3",
       then(ten_shut, {Open(3), kOpen}),
       {{0, 9600 - 2880, true}, {1, 9600 - 1920, false}, {2, 9600 - 960, false}, {3, 9600, false}, {4, 10560, false}},
       {7, 8, 9, 10, 11}},
      {"open with 5 but 2 kept", {kShut, kShut, Open(5)}, {{0, 0, true}, {1, 960, false}, {2, 1920, false}}, {0, 1, 2}},
      {"open with nothing kept", {Open(5), kOpen}, {{0, 0, true}, {1, 960, false}}, {0, 1}},
      {"at most 5 kept", then(std::vector<GateAnswer>(8, kShut), {Open(5)}),
       {{0, 2880, true}, {1, 3840, false}, {2, 4800, false}, {3, 5760, false}, {4, 6720, false}, {5, 7680, false}},
       {3, 4, 5, 6, 7, 8}},
      {"shut again keeps anew",
       {kShut, Open(2), kShut, kShut, kShut, Open(2)},
       {{0, 0, true}, {1, 960, false}, {2, 2880, true}, {3, 3840, false}, {4, 4800, false}},
       {0, 1, 3, 4, 5}},
      {"mute empties the kept frames and keeps none",
       {kShut, kShut, kMuted, kMuted, Open(5)},
       {{0, 3840, true}},
       {4}},
      {"frames kept after the mute ended go first",
       {kMuted, kMuted, kShut, kShut, Open(5)},
       {{0, 1920, true}, {1, 2880, false}, {2, 3840, false}},
       {2, 3, 4}},
      {"mute while sending shuts at once",
       {Open(2), kOpen, kMuted, kMuted, Open(2)},
       {{0, 0, true}, {1, 960, false}, {2, 3840, true}},
       {0, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer->sent.clear();
    // A new sender restarts number, time and encoder for the case; the track and alice's crypt
    // carry on.
    sender = std::make_unique<MicSender>(track, *NewOpusEncoder(0), alice);
    for (size_t i = 0; i < c.gates.size(); ++i) Feed(i, c.gates[i]);
    EXPECT_EQ(Heads(), c.heads);
    EXPECT_EQ(Opened(), Twin(c.frames));
    for (const Sent& s : writer->sent) {
      EXPECT_EQ(s.header.ssrc, 0x1234u);
      EXPECT_EQ(s.header.payload_type, 111);
    }
    // Shut and muted frames count too: the 12 gates of the first case give 11520.
    EXPECT_EQ(sender->ts(), 960 * c.gates.size());
  }
}

TEST_F(MicSenderTest, AutomaticGainRunsOnEveryFrameThatGoesOutInSendingOrder) {
  // Frames 0 and 1 are not sent and so must not reach the gain, whose state they would change.
  for (size_t i = 0; i < 4; ++i) Feed(i, kShut, true);
  Feed(4, Open(2), true);
  Feed(5, kOpen, true);
  auto opened = Opened();
  EXPECT_EQ(opened, Twin({2, 3, 4, 5}, true));
  // Shows that the gain alters this signal; otherwise the check above would pass without it.
  EXPECT_NE(opened, Twin({2, 3, 4, 5}, false));
}

TEST_F(MicSenderTest, WithoutFrameKeysNothingGoesButTimeMovesOn) {
  FrameCrypt keyless(clock.fn());
  sender = std::make_unique<MicSender>(track, *NewOpusEncoder(0), keyless);
  for (size_t i = 0; i < 5; ++i) Feed(i, kOpen);
  EXPECT_TRUE(writer->sent.empty());
  EXPECT_EQ(sender->seq(), 0);
  keyless.SetKeys(1, 1, testing::RoomKeys(1, {1, 2}));
  Feed(5, kOpen);
  // Five frames took 4800 samples of time but no number. The marker was spent on the opening at
  // frame 0, so the first packet that does go out is unmarked.
  EXPECT_EQ(Heads(), (std::vector<Head>{{0, 4800, false}}));
  EXPECT_TRUE(bob.Open(writer->sent[0].payload).ok());
}

TEST_F(MicSenderTest, AFrameThatDoesNotEncodeIsDroppedWithItsTime) {
  // 500 samples is no Opus frame length at 48 kHz, so encoding fails; the time still moves by a
  // whole frame, 960.
  std::vector<int16_t> short_frame(500, 100);
  sender->frame(short_frame, Open(2), false, false);
  EXPECT_TRUE(writer->sent.empty());
  Feed(1, kOpen);
  EXPECT_EQ(Heads(), (std::vector<Head>{{0, 960, false}})) << "no marker: the gate was already open";
}

TEST_F(MicSenderTest, AFailedWriteIsNotReportedAndTheNumberMovesOn) {
  writer->fail = true;
  Feed(0, kOpen);
  writer->fail = false;
  Feed(1, kOpen);
  // The writer records the writes it fails too, so both heads are seen. The failed one used up
  // number 0 and the marker.
  EXPECT_EQ(Heads(), (std::vector<Head>{{0, 0, true}, {1, 960, false}}));
}

TEST_F(MicSenderTest, WarCryFramesAreSealedWithTheWarCryKeyWhenOneIsActive) {
  testing::Bytes key(16, 0x5a);
  // Without an active generation the war cry's frames go out sealed for the room.
  Feed(0, kOpen, false, true);
  alice.SetWarCrySend(7, 1, key);
  ASSERT_TRUE(bob.SetWarCryKey(7, 1, "alice", key));
  clock.Advance(std::chrono::milliseconds(800));
  ASSERT_TRUE(alice.WarCryReady());
  Feed(1, kOpen, false, true);
  Feed(2, kOpen, false, false);
  ASSERT_EQ(writer->sent.size(), 3u);
  std::vector<std::string> leaders;
  for (const Sent& s : writer->sent) {
    auto opened = bob.OpenFrom(s.payload);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    leaders.push_back(opened->leader);
  }
  // An empty leader means the room's key. The third frame goes back to it although the war cry is
  // still active, as each frame's own flag decides.
  EXPECT_EQ(leaders, (std::vector<std::string>{"", "alice", ""}));
}

TEST_F(MicSenderTest, OnAStageTheOpusPacketGoesOutUnsealed) {
  alice.SetPlain(true);
  Feed(0, kOpen);
  Feed(1, kOpen);
  ASSERT_EQ(writer->sent.size(), 2u);
  auto twin = Twin({0, 1});
  // Compared as they stand, without bob opening them.
  EXPECT_EQ(writer->sent[0].payload, twin[0]);
  EXPECT_EQ(writer->sent[1].payload, twin[1]);
}

TEST_F(MicSenderTest, TuneSwitchesEncodersOnAChannelChangeAndDropsTheKeptFrames) {
  Feed(0, kShut);
  Feed(1, kShut);
  ASSERT_EQ(sender->kept(), 2u);
  ASSERT_TRUE(sender->tune(2, 128000, false).ok());
  EXPECT_EQ(sender->encoder()->channels(), 2);
  EXPECT_EQ(sender->encoder()->bps(), 128000);
  EXPECT_FALSE(sender->encoder()->fec());
  // Mono frames cannot go through the stereo encoder. The time they took stays counted, hence the
  // 1920 below, although Open(5) finds nothing to send first.
  EXPECT_EQ(sender->kept(), 0u);
  std::vector<int16_t> stereo = Frame(2, 2);
  sender->frame(stereo, Open(5), false, false);
  EXPECT_EQ(Heads(), (std::vector<Head>{{0, 1920, true}})) << "only the current frame";
  auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  auto dec = *NewOpusDecoder(2);
  // Room for two channels of 960 samples; decode answers with the count per channel.
  std::vector<int16_t> pcm(1920);
  EXPECT_EQ(*dec->decode(opened[0], pcm), 960);

  // Back to the voice, and the bitrate only when above 0.
  ASSERT_TRUE(sender->tune(1, 64000, true).ok());
  EXPECT_EQ(sender->encoder()->channels(), 1);
  EXPECT_EQ(sender->encoder()->bps(), 64000);
  EXPECT_TRUE(sender->encoder()->fec());
  auto voice = sender->encoder();
  ASSERT_TRUE(sender->tune(1, 0, false).ok());
  EXPECT_EQ(sender->encoder(), voice) << "same channels: the same encoder";
  EXPECT_EQ(voice->bps(), 64000) << "0 keeps the bitrate";
  EXPECT_FALSE(voice->fec());
}

}  // namespace
}  // namespace orvy::media
