/*
 * Drives AudioReceive and TrackDecoder with fake decoders, and the RTCP readers with scripted
 * reads, so no codec or connection is needed. The sequence number of a packet decides whether the
 * decoder is told to conceal, recover or decode. A DecoderLog keeps the order of those calls, and
 * a Rig collects the frames delivered and the sample counts. Decoders are numbered as they are
 * made, so a replaced one shows in the call list. Separate tables check the keys taken from stream
 * ids and the values that RTCP packets hand to callbacks.
 */
#include "media/audio/track_receive.h"

#include <gtest/gtest.h>

#include "media/engine/rtcp_readers.h"
#include "rtc/rtp_transceiver.h"

namespace orvy::media {
namespace {

// Decoders that write their own number into every sample and log each call as
// "<number>:<call>", so that a test sees which decoder made which frame.
struct DecoderLog {
  std::vector<std::string> calls;
  // Raised before a decoder takes its number, so the first one is 1.
  int made = 0;
  // Makes the maker fail before it logs or counts anything.
  bool fail_make = false;
};

class FakeDecoder final : public VoiceDecoder {
 public:
  // The log is held by reference and must outlive the decoder.
  FakeDecoder(DecoderLog& log, int channels) : log_(log), n_(++log.made), channels_(channels) {}
  int channels() const override { return channels_; }
  Result<int> decode(std::span<const uint8_t> payload, std::span<int16_t> out) override {
    Log("decode");
    // A second byte of 0xEE is these tests' mark for a corrupt packet. The call is logged before
    // it fails, so failed decodes show in the list too.
    if (payload.size() > 1 && payload[1] == 0xEE) return Error("corrupt");
    // 960 is per channel: stereo fills 1920 values, but the result is still 960.
    std::fill_n(out.begin(), 960 * channels_, int16_t(n_));
    return 960;
  }
  Status conceal(std::span<int16_t> out) override {
    Log("conceal");
    // The caller's span sets how much is filled, unlike in decode.
    std::fill(out.begin(), out.end(), int16_t(n_));
    return Ok();
  }
  Status recover(std::span<const uint8_t>, std::span<int16_t> out) override {
    Log("recover");
    std::fill(out.begin(), out.end(), int16_t(n_));
    return Ok();
  }

 private:
  void Log(const std::string& what) { log_.calls.push_back(std::to_string(n_) + ":" + what); }
  DecoderLog& log_;
  const int n_;
  const int channels_;
};

TrackDecoder::MakeDecoder Maker(DecoderLog& log) {
  return [&log](int channels) -> Result<std::unique_ptr<VoiceDecoder>> {
    if (log.fail_make) return Error("no decoder");
    log.calls.push_back("make " + std::to_string(channels));
    return std::unique_ptr<VoiceDecoder>(new FakeDecoder(log, channels));
  };
}

// The first bytes of the two packets differ only in bit 0x04, which marks stereo in an Opus
// packet. The second byte just has to differ from 0xEE.
const std::vector<uint8_t> kMono = {0x78, 0x01};
const std::vector<uint8_t> kStereo = {0x7C, 0x01};

struct Delivered {
  std::string kind;  // "decoded" or "filled"
  size_t samples;
  int channels;
};

// The delivery callback captures `this`, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(bool stream = false) {
    auto dec = TrackDecoder::New(stream, Maker(log));
    EXPECT_TRUE(dec.ok());
    receive = std::make_unique<AudioReceive>(
        std::move(*dec),
        [this](const DecodedFrame& f, bool decoded) {
          out.push_back({decoded ? "decoded" : "filled", f.samples.size(), f.channels});
        },
        stream ? nullptr : &counts);
    // TrackDecoder::New makes decoder 1 at once. Clearing its "make" entry lets the tests' lists
    // begin with the first packet.
    log.calls.clear();
  }
  DecoderLog log;
  VoiceCounts counts;
  std::vector<Delivered> out;
  // Declared last and so destroyed first, while the log, counts and frames that it refers to still
  // exist.
  std::unique_ptr<AudioReceive> receive;
};

TEST(AudioReceive, GapRules) {
  // In a gap of up to five packets, the last lost one is recovered from the packet that just came
  // and those before it are concealed: five lost give 4 * 960 = 3840 concealed and 960 repaired
  // samples. Six lost are not filled at all. Late and duplicate packets never reach the decoder.
  // Distance is taken modulo 65536, so from 65535 to 1 just packet 0 is missing.
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<std::string> calls;  // after the first packet
    int64_t concealed, repaired, decoded;
  } cases[] = {
      {"11 and 12 lost", {10, 13}, {"1:conceal", "1:recover", "1:decode"}, 960, 960, 1920},
      {"one lost", {10, 12}, {"1:recover", "1:decode"}, 0, 960, 1920},
      {"five lost", {10, 16}, {"1:conceal", "1:conceal", "1:conceal", "1:conceal", "1:recover", "1:decode"}, 3840, 960,
       1920},
      {"six lost", {10, 17}, {"1:decode"}, 0, 0, 1920},
      {"100 after 107", {107, 100}, {}, 0, 0, 960},
      {"duplicate", {10, 10}, {}, 0, 0, 960},
      {"in order", {10, 11}, {"1:decode"}, 0, 0, 1920},
      {"across the wrap", {65535, 1}, {"1:recover", "1:decode"}, 0, 960, 1920},
  };
  for (const Case& c : cases) {
    Rig r;
    r.receive->Packet(c.seqs[0], kMono);
    r.log.calls.clear();
    for (size_t i = 1; i < c.seqs.size(); ++i) r.receive->Packet(c.seqs[i], kMono);
    EXPECT_EQ(r.log.calls, c.calls) << c.name;
    EXPECT_EQ(r.counts.concealed, c.concealed) << c.name;
    EXPECT_EQ(r.counts.repaired, c.repaired) << c.name;
    EXPECT_EQ(r.counts.decoded, c.decoded) << c.name;
  }
}

TEST(AudioReceive, TheFirstPacketNeverConceals) {
  Rig r;
  // With no earlier packet, a high starting number such as 5000 is not a gap.
  r.receive->Packet(5000, kMono);
  EXPECT_EQ(r.log.calls, std::vector<std::string>{"1:decode"});
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].kind, "decoded");
}

TEST(AudioReceive, AFailedDecodeStillCountsAsTheLastPacket) {
  Rig r;
  r.receive->Packet(1, kMono);
  // A failed decode answers 0 samples, yet number 2 is remembered. Otherwise packet 3 would look
  // like it followed a gap and bring a "1:recover".
  EXPECT_EQ(r.receive->Packet(2, std::vector<uint8_t>{0x78, 0xEE}), 0);
  r.log.calls.clear();
  r.receive->Packet(3, kMono);
  EXPECT_EQ(r.log.calls, std::vector<std::string>{"1:decode"});
  EXPECT_EQ(r.counts.decoded, 1920);
}

TEST(AudioReceive, AStereoFlipMakesAFreshDecoderAndIsNotConcealed) {
  Rig r;
  r.receive->Packet(1, kMono);
  r.receive->Packet(3, kStereo);  // a gap across the flip
  r.receive->Packet(4, kStereo);
  r.receive->Packet(6, kMono);  // and back
  // Returning to mono makes a third decoder; the first isn't kept. Neither gap is filled, since a
  // decoder for another channel count can't continue the old sound.
  EXPECT_EQ(r.log.calls, (std::vector<std::string>{"1:decode", "make 2", "2:decode", "2:decode", "make 1", "3:decode"}));
  EXPECT_EQ(r.counts.concealed, 0);
  EXPECT_EQ(r.counts.repaired, 0);
  ASSERT_EQ(r.out.size(), 4u);
  EXPECT_EQ(r.out[1].channels, 2);
  EXPECT_EQ(r.out[1].samples, 1920u);
  EXPECT_EQ(r.out[3].channels, 1);
}

TEST(AudioReceive, ShareSoundStaysStereoAndCountsNothing) {
  Rig r(/*stream=*/true);
  r.receive->Packet(1, kMono);
  r.receive->Packet(3, kStereo);
  // With stream sound the decoder is stereo from the start, so a mono packet causes no "make" and
  // the gap between the two kinds is still recovered.
  EXPECT_EQ(r.log.calls, (std::vector<std::string>{"1:decode", "1:recover", "1:decode"}));
  for (const Delivered& d : r.out) EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(r.counts.decoded, 0);
}

TEST(TrackDecoder, AFailedFlipChangesNothing) {
  DecoderLog log;
  auto dec = TrackDecoder::New(false, Maker(log));
  ASSERT_TRUE(dec.ok());
  log.fail_make = true;
  EXPECT_FALSE((*dec)->decode(kStereo).ok());
  EXPECT_TRUE((*dec)->sameKind(kMono));
  // fail_make is still set, so this success shows that the old mono decoder was kept and no new
  // one was asked for.
  Result<DecodedFrame> f = (*dec)->decode(kMono);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->channels, 1);
  log.fail_make = true;
  EXPECT_FALSE(TrackDecoder::New(true, Maker(log)).ok());
}

TEST(StreamKeys, Table) {
  // Just the last suffix is taken off: "u1:screen:screen" leaves "u1:screen". The audio key knows
  // only ":screen" and keeps ":camera" as part of the user, while the video key shortens ":camera"
  // to ":cam".
  struct Case {
    const char* id;
    const char* audio_user;
    bool share_sound;
    const char* video_key;
  } cases[] = {
      {"u1", "u1", false, "u1"},
      {"u1:screen", "u1", true, "u1"},
      {"u1:camera", "u1:camera", false, "u1:cam"},
      {":screen", "", true, ""},
      {"odd", "odd", false, "odd"},
      {"u1:screen:screen", "u1:screen", true, "u1:screen"},
  };
  for (const Case& c : cases) {
    AudioKey a = AudioKeyOf(c.id);
    EXPECT_EQ(a.user, c.audio_user) << c.id;
    EXPECT_EQ(a.share_sound, c.share_sound) << c.id;
    EXPECT_EQ(VideoKeyOf(c.id), c.video_key) << c.id;
  }
}

// ---- RTCP readers

TEST(RtcpReaders, ToleratesOneHundredErrorsInARowButNotOneHundredAndOne) {
  // With 100 errors the reads are one good, 100 bad, one good and the end: 103. With 101 the loop
  // gives up at the last error, after 1 + 101 = 102 reads, and never gets to the second good
  // packet.
  for (int errors : {100, 101}) {
    int reads = 0, handled = 0;
    ReadRtcpLoop(
        [&]() -> Result<std::vector<rtc::RtcpPacket>> {
          ++reads;
          if (reads == 1) return std::vector<rtc::RtcpPacket>{rtc::PictureLossIndication{}};
          if (reads <= 1 + errors) return Error("bad packet");
          if (reads == 2 + errors) return std::vector<rtc::RtcpPacket>{rtc::PictureLossIndication{}};
          return Error(std::string(rtc::kEndOfStream));
        },
        [&](const rtc::RtcpPacket&) { ++handled; });
    EXPECT_EQ(handled, errors == 100 ? 2 : 1) << errors;
    EXPECT_EQ(reads, errors == 100 ? 103 : 102) << errors;
  }
}

TEST(RtcpReaders, EndsAtTheEndAndDrainsWithoutAHandler) {
  int reads = 0;
  ReadRtcpLoop(
      [&]() -> Result<std::vector<rtc::RtcpPacket>> {
        if (++reads < 3) return std::vector<rtc::RtcpPacket>{rtc::Remb{}};
        // A closed pipe ends the loop at once and isn't tolerated like other errors, so there is
        // no fourth read.
        return Error("io: read/write on closed pipe");
      },
      nullptr);
  EXPECT_EQ(reads, 3);
}

TEST(RtcpReaders, MicFeedbackTakesOnlyOurBlocks) {
  std::vector<int> stored;
  RtcpHandler h = MicFeedback(42, [&](uint8_t lost) { stored.push_back(lost); });
  rtc::ReceiverReport rr;
  // The block for source 7 comes first, so the handler has to look through all blocks and not just
  // the first.
  rr.reports = {{.ssrc = 7, .fraction_lost = 9}, {.ssrc = 42, .fraction_lost = 64}};
  h(rr);
  rtc::SenderReport sr;
  // Sender reports carry such blocks too, and ours must be taken from them as well.
  sr.reports = {{.ssrc = 42, .fraction_lost = 255}};
  h(sr);
  h(rtc::PictureLossIndication{.sender_ssrc = 1, .media_ssrc = 42});
  EXPECT_EQ(stored, (std::vector<int>{64, 255}));
}

TEST(RtcpReaders, VideoFeedbackKeysAndBandwidth) {
  int keys = 0;
  std::vector<int64_t> rembs;
  RtcpHandler h = VideoFeedback([&] { ++keys; }, [&](int64_t bps) { rembs.push_back(bps); });
  h(rtc::PictureLossIndication{});
  h(rtc::FullIntraRequest{});
  h(rtc::Remb{.sender_ssrc = 1, .bitrate = 1234567.5, .ssrcs = {}});
  h(rtc::ReceiverReport{});
  // The most a REMB can carry (an 18-bit mantissa at the top exponent), just past int64's
  // range, and just under the bound.
  for (double bps : {262143.0 * 9223372036854775808.0, 9223372036854775808.0, 1e12 - 1}) {
    // The value must be bounded before it becomes an integer: converting a double beyond the range
    // of int64 is undefined in C++.
    h(rtc::Remb{.sender_ssrc = 1, .bitrate = bps, .ssrcs = {}});
  }
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(rembs, (std::vector<int64_t>{1234567, kMostRembBps, kMostRembBps, kMostRembBps - 1}));
  // Without a bandwidth callback a REMB is ignored, while key frame requests still get through.
  RtcpHandler camera = VideoFeedback([&] { ++keys; }, nullptr);
  camera(rtc::Remb{.sender_ssrc = 1, .bitrate = 5, .ssrcs = {}});
  camera(rtc::PictureLossIndication{});
  EXPECT_EQ(keys, 3);
}

}  // namespace
}  // namespace orvy::media
