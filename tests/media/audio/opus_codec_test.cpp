// The Opus presets read back from the library, their packets decoded by a decoder of the
// library's own, and our decoder's three calls.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio_signals.h"
#include "media/audio/opus_codec.h"

namespace orvy::media {
namespace {

using testing::Correlation;
using testing::Voiced;

// Asks the library itself for an encoder setting through the raw handle. It works only for
// requests that write one opus_int32. EXPECT does not stop the test, so a refused request comes
// back as -1, which then also fails the caller's comparison.
int Get(const OpusEncoder& enc, int request) {
  opus_int32 v = -1;
  EXPECT_EQ(opus_encoder_ctl(enc.handle(), request, &v), OPUS_OK);
  return v;
}

TEST(OpusEncoder, PresetsAsTheLibrarySeesThem) {
  struct Case {
    const char* name;
    Result<std::shared_ptr<OpusEncoder>> (*make)(int64_t);
    int channels, application, fec;
    size_t buffer;
  } cases[] = {
      {"voice", NewOpusEncoder, 1, OPUS_APPLICATION_VOIP, 1, 1500},
      {"studio", NewStudioEncoder, 2, OPUS_APPLICATION_AUDIO, 0, 4000},
      {"shared sound", NewShareAudioEncoder, 2, OPUS_APPLICATION_AUDIO, 1, 4000},
  };
  for (const Case& c : cases) {
    // Each preset is made both without a bitrate (0) and with one. At 0 only our own bps() is
    // checked, as the library's rate is then not a number the test has set.
    for (int64_t bps : {int64_t(0), int64_t(96000)}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bps));
      auto enc = c.make(bps);
      ASSERT_TRUE(enc.ok());
      const OpusEncoder& e = **enc;
      EXPECT_EQ(e.channels(), c.channels);
      EXPECT_EQ(Get(e, OPUS_GET_APPLICATION_REQUEST), c.application);
      EXPECT_EQ(Get(e, OPUS_GET_COMPLEXITY_REQUEST), 10);
      EXPECT_EQ(Get(e, OPUS_GET_INBAND_FEC_REQUEST), c.fec);
      EXPECT_EQ(Get(e, OPUS_GET_PACKET_LOSS_PERC_REQUEST), 10);
      EXPECT_EQ(Get(e, OPUS_GET_DTX_REQUEST), 0);
      EXPECT_EQ(e.fec(), c.fec == 1);
      EXPECT_EQ(e.bps(), bps);
      if (bps > 0) {
        EXPECT_EQ(Get(e, OPUS_GET_BITRATE_REQUEST), bps);
      }

      // Its packets, through a decoder of the library's own.
      int err = 0;
      ::OpusDecoder* dec = opus_decoder_create(48000, c.channels, &err);
      ASSERT_EQ(err, OPUS_OK);
      std::vector<int16_t> in, out;
      // 25 frames of 960 samples per channel are 20 ms each at 48 kHz, half a second in all. One
      // encoder and one decoder take them in order, since both carry state from frame to frame.
      for (size_t f = 0; f < 25; ++f) {
        std::vector<int16_t> frame = Voiced(f * 960, 960, c.channels);
        auto packet = (*enc)->encode(frame);
        ASSERT_TRUE(packet.ok()) << packet.error().text();
        EXPECT_LE(packet->size(), c.buffer);
        std::vector<int16_t> pcm(960 * size_t(c.channels));
        // The library counts samples per channel, both in the 960 it is given and in the 960 it
        // answers; a stereo frame still fills 1920 values of pcm.
        int n = opus_decode(dec, packet->data(), opus_int32(packet->size()), pcm.data(), 960, 0);
        ASSERT_EQ(n, 960);
        in.insert(in.end(), frame.begin(), frame.end());
        out.insert(out.end(), pcm.begin(), pcm.end());
      }
      opus_decoder_destroy(dec);
      opus_int32 lookahead = 0;
      opus_encoder_ctl(e.handle(), OPUS_GET_LOOKAHEAD(&lookahead));
      // The decoded sound lags the input by the encoder's lookahead, which is per channel, while
      // both vectors are interleaved. The first 4800 samples per channel (100 ms) are left out as
      // the codec starts up. With a lookahead of 312 in stereo, shift is 624 and skip 9600: in
      // gives 48000 - 9600 - 624 = 37776 values, and out from 10224 to its end gives as many.
      size_t shift = size_t(lookahead) * size_t(c.channels), skip = 4800 * size_t(c.channels);
      EXPECT_GT(Correlation(std::span(in).subspan(skip, in.size() - skip - shift),
                            std::span(out).subspan(skip + shift)),
                0.9);
    }
  }
}

TEST(OpusEncoder, SettersRememberWhatTheLibraryTook) {
  auto enc = NewOpusEncoder(0);
  ASSERT_TRUE(enc.ok());
  OpusEncoder& e = **enc;
  e.setBitrate(64000);
  EXPECT_EQ(e.bps(), 64000);
  EXPECT_EQ(Get(e, OPUS_GET_BITRATE_REQUEST), 64000);
  // A refused rate must change neither our remembered value nor the library's. 1 << 40 does not
  // fit an opus_int32: its low 32 bits are all zero.
  for (int64_t ignored : {int64_t(0), int64_t(-5), int64_t(1) << 40}) {
    e.setBitrate(ignored);
    EXPECT_EQ(e.bps(), 64000) << ignored;
    EXPECT_EQ(Get(e, OPUS_GET_BITRATE_REQUEST), 64000) << ignored;
  }
  e.setFEC(false);
  EXPECT_FALSE(e.fec());
  EXPECT_EQ(Get(e, OPUS_GET_INBAND_FEC_REQUEST), 0);
  e.setFEC(true);
  EXPECT_EQ(Get(e, OPUS_GET_INBAND_FEC_REQUEST), 1);
}

TEST(OpusEncoder, AFrameOfTheWrongSizeIsAnError) {
  auto voice = NewOpusEncoder(0);
  auto studio = NewStudioEncoder(0);
  ASSERT_TRUE(voice.ok() && studio.ok());
  EXPECT_FALSE((*voice)->encode(std::vector<int16_t>(959)).ok());
  // 1920 mono samples are 40 ms, a length Opus itself can encode, so the refusal comes from our
  // encoder's fixed frame of 960 per channel.
  EXPECT_FALSE((*voice)->encode(std::vector<int16_t>(1920)).ok());
  // The size counts interleaved values: stereo needs 960 * 2 = 1920, and 960 would be only 10 ms.
  auto wrong = (*studio)->encode(std::vector<int16_t>(960));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "opus: a frame of 960 samples, not 1920");
  EXPECT_TRUE((*studio)->encode(std::vector<int16_t>(1920)).ok());
}

TEST(OpusDecoder, BadChannelsAndCorruptPacketsAnswerTheLibrarysError) {
  for (int channels : {0, 3, -1}) {
    auto d = NewOpusDecoder(channels);
    ASSERT_FALSE(d.ok()) << channels;
    EXPECT_EQ(d.error().text(), opus_strerror(OPUS_BAD_ARG));
  }
  auto d = NewOpusDecoder(1);
  ASSERT_TRUE(d.ok());
  std::vector<int16_t> out(960);
  // Code 3 (a frame count follows) with a count of 0 frames.
  auto n = (*d)->decode(std::vector<uint8_t>{0x03, 0x00}, out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), opus_strerror(OPUS_INVALID_PACKET));
  EXPECT_FALSE((*d)->recover(std::vector<uint8_t>{0x03, 0x00}, out).ok());
  // The library takes a missing payload for a lost packet and conceals it, so decode has to answer
  // an error here; concealment has its own call.
  EXPECT_FALSE((*d)->decode({}, out).ok()) << "an empty payload is not a packet";
}

// A voice stream with packet 10 lost: our decoder conceals it, or rebuilds it from the
// next packet's FEC data, which comes much closer to what a decoder that had it heard.
TEST(OpusDecoder, ConcealAndRecoverAcrossADroppedPacket) {
  auto enc = NewOpusEncoder(24000);
  ASSERT_TRUE(enc.ok());
  std::vector<int16_t> speech = testing::Speech("the quick brown fox jumps over the lazy dog");
  // The loop below reads up to sample 45 * 960 = 43200, so this length keeps each subspan in
  // range.
  ASSERT_GE(speech.size(), 48000u) << "espeak-ng and sox make the speech";
  std::vector<std::vector<uint8_t>> packets;
  // Half a second in: well inside a word.
  for (size_t f = 25; f < 45; ++f) {
    auto p = (*enc)->encode(std::span(speech).subspan(f * 960, 960));
    ASSERT_TRUE(p.ok());
    packets.emplace_back(p->begin(), p->end());
  }
  constexpr size_t kLost = 10;

  auto whole = NewOpusDecoder(1);
  auto concealing = NewOpusDecoder(1);
  auto recovering = NewOpusDecoder(1);
  ASSERT_TRUE(whole.ok() && concealing.ok() && recovering.ok());
  EXPECT_EQ((*whole)->channels(), 1);
  std::vector<int16_t> heard(960), concealed(960), rebuilt(960), scratch(960);
  // A decoder's output depends on the packets before it, so all three take packets 0 to 9 alike.
  // Only the whole one goes on to packet 10, whose sound is the reference.
  for (size_t f = 0; f <= kLost; ++f) {
    auto n = (*whole)->decode(packets[f], f == kLost ? heard : scratch);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 960);
    if (f == kLost) break;
    ASSERT_TRUE((*concealing)->decode(packets[f], scratch).ok());
    ASSERT_TRUE((*recovering)->decode(packets[f], scratch).ok());
  }
  ASSERT_TRUE((*concealing)->conceal(concealed).ok());
  // Packet 11 is used twice: here for the copy of frame 10 it carries, then below for its own
  // frame. The order matters, as the decoder must still stand just after packet 9.
  ASSERT_TRUE((*recovering)->recover(packets[kLost + 1], rebuilt).ok());
  // Both go on with the next packet as usual.
  EXPECT_EQ(*(*concealing)->decode(packets[kLost + 1], scratch), 960);
  EXPECT_EQ(*(*recovering)->decode(packets[kLost + 1], scratch), 960);

  double recovered = Correlation(heard, rebuilt), guessed = Correlation(heard, concealed);
  EXPECT_GT(recovered, 0.8);
  EXPECT_GT(recovered, guessed);
  EXPECT_GT(levelDB(concealed), -60) << "concealment is not silence";
}

TEST(OpusDecoder, StereoDecodesTheStudioPreset) {
  auto enc = NewStudioEncoder(128000);
  auto dec = NewOpusDecoder(2);
  ASSERT_TRUE(enc.ok() && dec.ok());
  std::vector<int16_t> out(1920);
  for (size_t f = 0; f < 3; ++f) {
    auto p = (*enc)->encode(Voiced(f * 960, 960, 2));
    ASSERT_TRUE(p.ok());
    // decode answers samples per channel, 960, although it fills all 1920 values of out.
    EXPECT_EQ(*(*dec)->decode(*p, out), 960);
  }
  EXPECT_EQ((*dec)->channels(), 2);
}

}  // namespace
}  // namespace orvy::media
