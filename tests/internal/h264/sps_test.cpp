/*
 * Tests the SPS parser and rewriter on units made by BuildSps from a short spec. A spec names just
 * what differs from a 1920 × 1080 High profile SPS with 3 reference frames and no VUI. The rewrite
 * tests build the expected SPS the same way and compare all its bytes, so a stray change in any
 * field shows up. Limits are tested from both sides: 255 POC offsets and 32 HRD schedules pass,
 * 256 and 33 do not.
 */
#include <gtest/gtest.h>

#include "internal/h264/sps.h"
#include "sps_builder.h"

namespace orvy::h264 {
namespace {

using testing::Bytes;
using testing::BuildSps;
using testing::SpsSpec;
using testing::VuiSpec;
using testing::WriteVui;

// The crop unit depends on the chroma format. In 4:2:2 it is two columns by one row, so crops 1,
// 1, 0, 4 give 1920 - 4 = 1916 by 1088 - 4 = 1084. With fields, 34 map units are 34 × 32 = 1088
// rows and the unit is four rows, so a crop of 2 leaves 1080. The baseline row asks for 4:4:4, but
// BuildSps does not write that for profile 66, so the parser has to assume 4:2:0.
TEST(H264Sps, FactsTable) {
  struct Case {
    const char* name;
    SpsSpec spec;
    int width, height;
  };
  const Case cases[] = {
      {"1080p 4:2:0, bottom crop 4", {}, 1920, 1080},
      {"4:2:2 crops one row per unit", {.chroma_format = 2, .crop = {1, 1, 0, 4}}, 1916, 1084},
      {"4:4:4 crops one pixel per unit", {.chroma_format = 3, .crop = {1, 1, 0, 4}}, 1918, 1084},
      {"4:4:4 separate planes", {.chroma_format = 3, .separate_planes = true, .crop = {2, 0, 0, 8}},
       1918, 1080},
      {"monochrome", {.chroma_format = 0, .crop = {0, 0, 0, 8}}, 1920, 1080},
      {"4:4:4 with 12 scaling lists", {.chroma_format = 3, .scaling = true, .crop = {}}, 1920, 1088},
      {"4:2:0 with 8 scaling lists", {.scaling = true}, 1920, 1080},
      {"fields: map units are pairs of rows", {.height_units = 34, .frame_mbs_only = false, .crop = {0, 0, 0, 2}},
       1920, 1080},
      {"POC type 1 with 255 offsets", {.poc_type = 1, .poc_cycle = 255}, 1920, 1080},
      {"POC type 2", {.poc_type = 2}, 1920, 1080},
      {"baseline: 4:2:0 implied", {.profile = 66, .chroma_format = 3}, 1920, 1080},
  };
  for (const Case& c : cases) {
    auto facts = ParseSPS(BuildSps(c.spec));
    ASSERT_TRUE(facts.ok()) << c.name;
    EXPECT_EQ(facts->width, c.width) << c.name;
    EXPECT_EQ(facts->height, c.height) << c.name;
    EXPECT_EQ(facts->profile, c.spec.profile) << c.name;
    EXPECT_EQ(facts->level, 40) << c.name;
    EXPECT_EQ(facts->ref_frames, 3u) << c.name;
    // None of these specs has a VUI, and a missing restriction counts as not good enough.
    EXPECT_FALSE(facts->restriction_ok) << c.name;
    // Whatever the rewrite writes reads back with the restriction.
    auto rewritten = RewriteSPS(BuildSps(c.spec), kColourBT709);
    ASSERT_TRUE(rewritten.ok()) << c.name;
    auto again = ParseSPS(*rewritten);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_TRUE(again->restriction_ok && again->colour_present) << c.name;
    // An unchanged width shows that the fields before the VUI survived the rewrite.
    EXPECT_EQ(again->width, c.width) << c.name;
  }
}

// Each row breaks one rule. In the crop row the picture is 16 pixels wide and the crops take (4 +
// 4) × 2 = 16, so even a width of exactly zero is refused. In the last row the SPS id starts with
// 39 zero bits, past the longest code the reader takes.
TEST(H264Sps, MalformedTable) {
  struct Case {
    const char* name;
    Bytes sps;
  };
  Bytes cut = BuildSps({.vui = WriteVui({.signal = true, .colour = true})});
  // Dropping two bytes removes the stop bit and the VUI's last fields, so the reader runs out
  // while still inside the VUI.
  cut.resize(cut.size() - 2);
  const Case cases[] = {
      {"three bytes", {0x67, 0x64, 0x00}},
      {"not an SPS", {0x68, 0x64, 0x00, 0x28, 0xAC}},
      {"POC cycle of 256", BuildSps({.poc_type = 1, .poc_cycle = 256})},
      {"33 HRD schedules", BuildSps({.vui = WriteVui({.hrd_cpb_cnt = 33})})},
      {"ends inside the VUI", cut},
      {"crop past the picture", BuildSps({.width_mbs = 1, .crop = {4, 4, 0, 0}})},
      {"more than 32 leading zeros", {0x67, 0x64, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF}},
  };
  for (const Case& c : cases) {
    auto facts = ParseSPS(c.sps);
    ASSERT_FALSE(facts.ok()) << c.name;
    EXPECT_EQ(facts.error().text(), "h264: malformed SPS") << c.name;
    // The rewriter has to refuse whatever the parser refuses, so no caller gets a half-understood
    // SPS back as rewritten.
    EXPECT_FALSE(RewriteSPS(c.sps, kColourBT709).ok()) << c.name;
  }
  EXPECT_TRUE(ParseSPS(BuildSps({.vui = WriteVui({.hrd_cpb_cnt = 32})})).ok());
}

// The colour argument fills a gap and does not override: primaries 9 survive although BT.709 was
// passed, and a signalled full range and video format stay while the colour is added. Buffering of
// 5 with 3 reference frames is lowered to 3, and a reorder count of 2 becomes 0.
TEST(H264Sps, RewriteTable) {
  struct Case {
    const char* name;
    SpsSpec in;
    std::optional<Colour> colour;
    SpsSpec want;  // the same SPS with the VUI the rewrite must write
  };
  // What a bare SPS gains: BT.709 colour, video format 5, limited range, no reordering, and
  // buffering equal to its 3 reference frames.
  const VuiSpec added{.signal = true, .colour = true, .restriction = true, .buffering = 3};
  const Case cases[] = {
      {"no VUI gains colour and restriction", {}, kColourBT709, {.vui = WriteVui(added)}},
      {"SMPTE 170M", {}, kColourSMPTE170M,
       {.vui = WriteVui({.signal = true, .colour = true, .primaries = 6, .transfer = 6, .matrix = 6,
                         .restriction = true, .buffering = 3})}},
      {"no colour given: only the restriction", {}, std::nullopt,
       {.vui = WriteVui({.restriction = true, .buffering = 3})}},
      {"buffering above refs is rewritten, colour kept",
       {.vui = WriteVui({.signal = true, .colour = true, .primaries = 9, .restriction = true, .buffering = 5})},
       kColourBT709,
       {.vui = WriteVui({.signal = true, .colour = true, .primaries = 9, .restriction = true, .buffering = 3})}},
      {"reorder 2 is rewritten",
       {.vui = WriteVui({.restriction = true, .reorder = 2, .buffering = 3})}, std::nullopt,
       {.vui = WriteVui({.restriction = true, .buffering = 3})}},
      {"a signalled full range stays",
       {.vui = WriteVui({.signal = true, .video_format = 2, .full_range = true})}, kColourBT709,
       {.vui = WriteVui({.signal = true, .video_format = 2, .full_range = true, .colour = true,
                         .restriction = true, .buffering = 3})}},
      {"HRD bits are kept", {.vui = WriteVui({.hrd_cpb_cnt = 3})}, kColourBT709,
       {.vui = WriteVui({.signal = true, .colour = true, .hrd_cpb_cnt = 3, .restriction = true, .buffering = 3})}},
      {"zero runs get emulation prevention", {.vui = WriteVui({.sar_zero = true})}, kColourBT709,
       {.vui = WriteVui({.signal = true, .colour = true, .sar_zero = true, .restriction = true, .buffering = 3})}},
      {"refs 0: buffering 0", {.refs = 0}, std::nullopt,
       {.refs = 0, .vui = WriteVui({.restriction = true, .buffering = 0})}},
  };
  for (const Case& c : cases) {
    auto out = RewriteSPS(BuildSps(c.in), c.colour);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(*out, BuildSps(c.want)) << c.name;
    // Looks for 0 0 followed by 0, 1 or 2, which would read as a start code or is forbidden inside
    // a unit. The comparison above leans on the builder's own escaping, so this checks the bytes
    // directly. The aspect ratio of 0:0 puts 32 zero bits in a row to provoke it.
    for (size_t i = 3; i < out->size(); ++i) {
      ASSERT_FALSE((*out)[i - 2] == 0 && (*out)[i - 1] == 0 && (*out)[i] <= 2) << c.name << " at " << i;
    }
  }
}

// Buffering below the reference count (2 against 3) is accepted and not raised. Buffering of 1
// with no reference frames also passes, although a rewrite of an SPS with no VUI would write 0
// there. Primaries 5 stay, since a present colour is not compared with the one passed in.
TEST(H264Sps, AlreadyRightIsLeftByteForByte) {
  struct Case {
    const char* name;
    SpsSpec in;
    std::optional<Colour> colour;
  };
  const Case cases[] = {
      {"colour and restriction", {.vui = WriteVui({.signal = true, .colour = true, .primaries = 5,
                                                   .restriction = true, .buffering = 2})}, kColourBT709},
      {"buffering 1 with no refs", {.refs = 0, .vui = WriteVui({.restriction = true, .buffering = 1})},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes in = BuildSps(c.in);
    auto out = RewriteSPS(in, c.colour);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(*out, in) << c.name;
    EXPECT_TRUE(ParseSPS(in)->restriction_ok) << c.name;
  }
}

}  // namespace
}  // namespace orvy::h264
