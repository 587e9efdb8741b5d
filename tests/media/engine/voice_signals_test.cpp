/*
 * Checks how voice signalling values are read from JSON and how ICE candidates are written back.
 * Most decoders here refuse a value of the wrong type outright, whereas the error decoder keeps
 * whatever fields it can read. The candidate tests also fix the length bound and the exact text
 * sent, and the last test covers finding the ICE username fragment in SDP text.
 */
#include "media/engine/voice_signals.h"

#include <gtest/gtest.h>

#include "rtc/ice_candidate.h"

namespace orvy::media {
namespace {

TEST(VoiceSignals, OfferReadsItsFieldsAndClampsShareLayers) {
  Result<VoiceOffer> o = DecodeOffer(Json::parse(
      R"({"sdp":"v=0","share_layers":2,"sound":{"voice_kbps":64,"share_sound_kbps":128,"studio_kbps":256,"no_fec":true}})"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->sdp, "v=0");
  EXPECT_EQ(o->sound, (Sound{64, 128, 256, true}));
  struct Case {
    const char* value;
    int layers;
  } cases[] = {{R"({"sdp":""})", 1}, {R"({"share_layers":0})", 1}, {R"({"share_layers":-4})", 1},
               {R"({"share_layers":3})", 3}, {R"({"share_layers":7})", 3}, {R"({"share_layers":null})", 1}};
  // A layer count out of range still decodes; passed through ShareLayers, -4 becomes 1 and 7
  // becomes 3, and an absent or null count gives 1.
  for (const Case& c : cases) {
    Result<VoiceOffer> d = DecodeOffer(Json::parse(c.value));
    ASSERT_TRUE(d.ok()) << c.value;
    EXPECT_EQ(ShareLayers(d->share_layers), c.layers) << c.value;
  }
}

TEST(VoiceSignals, ValuesOfTheWrongShapeDoNotDecode) {
  // Each text is valid JSON, so the refusal comes from the decoder's own type checks; 1.5 layers
  // is refused, not rounded.
  for (const char* bad : {R"("offer")", R"({"sdp":5})", R"({"share_layers":"2"})", R"({"share_layers":1.5})",
                          R"({"sound":{"no_fec":1}})", R"({"sound":[]})"}) {
    EXPECT_FALSE(DecodeOffer(Json::parse(bad)).ok()) << bad;
  }
  // An index of 70000 is past 65535, the largest that 16 bits hold, so it must be refused, not
  // wrapped to 4464.
  EXPECT_FALSE(DecodeIce(Json::parse(R"({"candidate":{"sdpMLineIndex":70000}})")).ok());
  EXPECT_FALSE(DecodeIce(Json::parse(R"({"candidate":"candidate:1"})")).ok());
  EXPECT_FALSE(DecodeWatch(Json::parse(R"({"user_id":"u","layer":"top"})")).ok());
  EXPECT_FALSE(DecodeLayers(Json::parse(R"({"wanted":[true,1]})")).ok());
  EXPECT_FALSE(DecodeUplink(Json::parse(R"({"kbps":"fast"})")).ok());
  EXPECT_FALSE(DecodeMove(Json::parse(R"([])")).ok());
}

// What the network stack would refuse anyway is refused as the frame is read, before a
// hostile megabyte is copied out of it.
TEST(VoiceSignals, CandidateTextsPastTheStacksBoundDoNotDecode) {
  const std::string most(rtc::kMaxCandidateText, 'x');
  for (const char* key : {"candidate", "sdpMid", "usernameFragment"}) {
    // Each key is tried alone, so a bound missing from one field cannot hide behind another. The
    // bound is inclusive: text of exactly that length decodes and one more character does not.
    Json frame{{"candidate", {{key, most}}}};
    EXPECT_TRUE(DecodeIce(frame).ok()) << key;
    frame["candidate"][key] = most + "x";
    EXPECT_FALSE(DecodeIce(frame).ok()) << key;
  }
}

TEST(VoiceSignals, AnErrorKeepsTheFieldsThatRead) {
  // The number 7 in "message" leaves that field empty without losing the code and channel around
  // it; a null value likewise gives an empty code instead of a failure.
  VoiceError e = DecodeVoiceError(Json::parse(R"({"code":"stage_full","message":7,"channel_id":"c1"})"));
  EXPECT_EQ(e.code, "stage_full");
  EXPECT_EQ(e.message, "");
  EXPECT_EQ(e.channel_id, "c1");
  EXPECT_EQ(DecodeVoiceError(Json::parse("null")).code, "");
}

// Two layers of wrapping are at work: the outer result says whether the value decoded, the inner
// optional whether a list was given. Absent and null both mean no list, which differs from a list
// with no entries.
TEST(VoiceSignals, LayersTellNullFromEmpty) {
  EXPECT_FALSE(DecodeLayers(Json::parse(R"({})"))->has_value());
  EXPECT_FALSE(DecodeLayers(Json::parse(R"({"wanted":null})"))->has_value());
  EXPECT_EQ(**DecodeLayers(Json::parse(R"({"wanted":[]})")), std::vector<bool>{});
  EXPECT_EQ(**DecodeLayers(Json::parse(R"({"wanted":[true,false]})")), (std::vector<bool>{true, false}));
}

TEST(VoiceSignals, CandidatesTravelInTheStandardForm) {
  Result<rtc::CandidateInit> c = DecodeIce(Json::parse(
      R"({"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf"}})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->candidate, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(c->sdp_mid, "0");
  EXPECT_EQ(c->sdp_mline_index, 0);
  EXPECT_EQ(c->username_fragment, "uf");
  // Comparing dumped text fixes the key order and spelling as well as the values.
  EXPECT_EQ(ToJson(*c).dump(), R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf"})");

  // Our own: the attribute behind "candidate:", never a username fragment.
  rtc::CandidateInit local{"1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "ours"};
  // The prefix is added and the fragment "ours" goes out as null, though the key itself stays.
  EXPECT_EQ(LocalCandidateValue(local).dump(),
            R"({"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})");
  // Text that already has the prefix must pass unchanged, not gain a second one.
  local.candidate = "candidate:2 1 udp 1 127.0.0.1 5001 typ host";
  EXPECT_EQ(LocalCandidateValue(local)["candidate"]["candidate"], "candidate:2 1 udp 1 127.0.0.1 5001 typ host");
}

// The attribute must start its line once surrounding blanks are trimmed, so "x a=ice-ufrag:no" is
// passed over and the next line gives "yes". With several matches the first wins, and a missing
// attribute and an empty one both give an empty string.
TEST(VoiceSignals, IceUfragIsTheFirstTrimmedAttribute) {
  struct Case {
    const char* sdp;
    const char* ufrag;
  } cases[] = {
      {"v=0\r\na=ice-ufrag:abc\r\na=ice-ufrag:def\r\n", "abc"},
      {"v=0\n   a=ice-ufrag:xyz  \t\r\n", "xyz"},
      {"v=0\r\na=ice-pwd:p\r\n", ""},
      {"", ""},
      {"a=ice-ufrag:", ""},
      {"x a=ice-ufrag:no\na=ice-ufrag:yes", "yes"},
  };
  for (const Case& c : cases) EXPECT_EQ(iceUfrag(c.sdp), c.ufrag) << c.sdp;
}

}  // namespace
}  // namespace orvy::media
