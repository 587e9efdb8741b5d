// Real streams from ffmpeg's libx264 (no B-frames: the rewrite promises no reordering)
// go through RewriteAccessUnit; ffmpeg's header trace reads the rewritten SPS, its
// h264_metadata filter says what the colour fields must look like, and its decoder shows
// the pictures did not change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "fake_service/run_tool.h"
#include "internal/h264/access_unit.h"
#include "sps_builder.h"

namespace orvy::h264 {
namespace {

namespace fs = std::filesystem;
using fake::RunTool;
using testing::Bytes;
using Fields = std::map<std::string, std::string>;

// A file that cannot be opened reads as empty bytes, not as an error.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed on return, so ffmpeg can read the file right after the call.
void WriteFile(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The first SPS's fields as ffmpeg's header trace prints them: name → value; `filter`, when
// given, is a bitstream filter the stream passes through first.
Fields TraceSps(const fs::path& stream, const std::string& filter = "") {
  // The optional filter comes before trace_headers in the chain, so the trace shows the SPS as
  // that filter left it. The stream is copied, not decoded.
  std::string out = RunTool("ffmpeg -hide_banner -i " + stream.string() + " -c copy -bsf:v " +
                            (filter.empty() ? "" : filter + ",") + "trace_headers -f null -");
  Fields fields;
  std::istringstream lines(out);
  std::string line;
  bool in_sps = false;
  while (std::getline(lines, line)) {
    if (line.find("trace_headers") == std::string::npos) continue;
    // Cuts the bracketed log prefix, which leaves the bit position, the field name, the raw bits
    // and "= value".
    std::string body = line.substr(line.find(']') + 1);
    std::istringstream words(body);
    std::string pos, name;
    words >> pos >> name;
    if (body.find("Sequence Parameter Set") != std::string::npos) {
      // A second SPS heading ends the walk once fields have been collected, so a later SPS cannot
      // overwrite the first one's values.
      if (!fields.empty()) break;
      in_sps = true;
      continue;
    }
    if (!in_sps) continue;
    if (pos.empty() || !std::isdigit(static_cast<unsigned char>(pos[0]))) break;  // the next header
    // Takes what follows the last "= ", such as 119 for a width field. A name that is traced more
    // than once keeps its last value.
    fields[name] = body.substr(body.rfind('=') + 2);
  }
  return fields;
}

// Lines starting with # are the framemd5 header; what remains is one line per picture, newline
// included, so two results compare as plain strings.
std::string FramesIn(const std::string& framemd5) {
  std::istringstream lines(framemd5);
  std::string line, frames;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') frames += line + "\n";
  }
  return frames;
}

// The decoded pictures' checksums, without the header (its time base and aspect ratio
// come from the VUI).
std::string Frames(const fs::path& stream) {
  return FramesIn(RunTool("ffmpeg -v error -i " + stream.string() + " -f framemd5 -"));
}

// The same for two streams, decoded by one ffmpeg (its start-up costs more than the decoding).
std::pair<std::string, std::string> Frames(const fs::path& a, const fs::path& b) {
  // The sums land beside the streams, inside the test's directory, and go away with it. Each -map
  // ties one input to the output named after it.
  const fs::path sums_a = a.string() + ".md5", sums_b = b.string() + ".md5";
  std::string log = RunTool("ffmpeg -v error -y -i " + a.string() + " -i " + b.string() + " -map 0:v -f framemd5 " +
                            sums_a.string() + " -map 1:v -f framemd5 " + sums_b.string());
  // At this log level ffmpeg prints nothing unless something went wrong.
  EXPECT_EQ(log, "");
  std::ifstream in_a(sums_a), in_b(sums_b);
  return {FramesIn(std::string(std::istreambuf_iterator<char>(in_a), {})),
          FramesIn(std::string(std::istreambuf_iterator<char>(in_b), {}))};
}

// Gives each test a fresh directory under /tmp that holds the encoded, rewritten and checksum
// files and is removed afterwards.
class H264Ffmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/orvy-h264-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Encodes 12 synthetic pictures. Without B-frames they are decoded in display order, which is
  // what a reorder count of 0 promises. Reusing a name overwrites the earlier stream because of
  // -y.
  fs::path Encode(const std::string& name, const std::string& size, const std::string& options) {
    fs::path out = dir_ / (name + ".h264");
    std::string log = RunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                              ":rate=30 -frames:v 12 -pix_fmt yuv420p -c:v libx264 -bf 0 " + options +
                              " " + out.string());
    // An ASSERT would not compile here, since it returns no value from a function that must return
    // a path.
    EXPECT_TRUE(fs::exists(out)) << log;
    return out;
  }

  fs::path dir_;
};

// The same stream with every SPS replaced by one built here without a VUI.
Bytes WithoutVui(const Bytes& stream, const Fields& f) {
  // at() throws for a field the trace did not print, so fields that depend on the profile or POC
  // type are tested with count() first. A baseline SPS, for one, carries no chroma_format_idc, and
  // 1 (4:2:0) is implied.
  auto n = [&](const char* k) { return std::atoi(f.at(k).c_str()); };
  // The slices stay as x264 wrote them, so the new SPS has to repeat the values they were coded
  // with. A different log2_max_frame_num_minus4, for example, would change the width of frame_num
  // in each slice header and break decoding.
  testing::SpsSpec s{
      .profile = n("profile_idc"), .level = n("level_idc"),
      .chroma_format = f.count("chroma_format_idc") ? n("chroma_format_idc") : 1,
      .log2_max_frame_num_minus4 = n("log2_max_frame_num_minus4"),
      .poc_type = n("pic_order_cnt_type"),
      .log2_max_poc_lsb_minus4 = f.count("log2_max_pic_order_cnt_lsb_minus4")
                                     ? n("log2_max_pic_order_cnt_lsb_minus4") : 0,
      .refs = n("max_num_ref_frames"),
      .width_mbs = n("pic_width_in_mbs_minus1") + 1,
      .height_units = n("pic_height_in_map_units_minus1") + 1,
      .frame_mbs_only = n("frame_mbs_only_flag") == 1,
      .direct_8x8 = n("direct_8x8_inference_flag") == 1,
      .crop = {0, 0, 0, f.count("frame_crop_bottom_offset") ? n("frame_crop_bottom_offset") : 0},
  };
  for (const char* flag : {"constraint_set0_flag", "constraint_set1_flag", "constraint_set2_flag",
                           "constraint_set3_flag", "constraint_set4_flag", "constraint_set5_flag"}) {
    s.constraints = s.constraints << 1 | n(flag);
  }
  // The six flags fill the top of the byte and the two reserved bits below stay zero: with flags 0
  // and 1 set, 110000 becomes 0xC0.
  s.constraints <<= 2;
  Bytes sps = testing::BuildSps(s);
  std::vector<Nal> units = NALs(stream);
  for (Nal& u : units) {
    // The view now points at the local sps, which lives until Join has copied the bytes.
    if (Type(u) == kNalSps) u = sps;
  }
  return Join(units);
}

// Each case is encoded, rewritten and traced, then compared field by field with the output of
// h264_metadata and picture by picture with the source. The last case first swaps in an SPS with
// no VUI, so the rewrite has to create one.
TEST_F(H264Ffmpeg, RewrittenStreamsCarryColourAndTheRestriction) {
  struct Case {
    const char* name;
    std::string size, options;
    bool strip_vui;
  };
  const Case cases[] = {
      {"x264 default VUI", "640x360", "", false},
      {"high profile, scaling matrices", "640x360", "-profile:v high -x264-params cqm=jvt", false},
      {"hand-built 1080p SPS without VUI", "1920x1080", "-preset ultrafast", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = Encode("in", c.size, c.options);
    std::string in_frames;  // the source's pictures, once known
    if (c.strip_vui) {
      // Taken before the file is overwritten with the stripped stream, as the original pictures
      // cannot be recovered after that.
      in_frames = Frames(in);
      Bytes stripped = WithoutVui(ReadFile(in), TraceSps(in));
      WriteFile(in, stripped);
      Fields without = TraceSps(in);
      // This flag opens the VUI, so its absence shows that the VUI is gone. The width of 119 + 1
      // macroblocks is 1920 pixels, and equal checksums show that the hand-built SPS decodes like
      // the original.
      ASSERT_EQ(without.count("aspect_ratio_info_present_flag"), 0u);
      ASSERT_EQ(without["pic_width_in_mbs_minus1"], "119");
      ASSERT_EQ(Frames(in), in_frames);
    }
    Bytes stream = ReadFile(in);
    RewrittenUnit r = RewriteAccessUnit(stream, kColourBT709);
    ASSERT_TRUE(r.found);
    ASSERT_TRUE(r.rewritten);
    // x264 already writes a fitting restriction when there are no B-frames, so those streams are
    // rewritten for the missing colour; the stripped one lacks both.
    EXPECT_EQ(r.facts.restriction_ok, !c.strip_vui);
    fs::path out = dir_ / "out.h264";
    WriteFile(out, r.bytes());

    Fields got = TraceSps(out);
    EXPECT_EQ(got["colour_primaries"], "1");
    EXPECT_EQ(got["transfer_characteristics"], "1");
    EXPECT_EQ(got["matrix_coefficients"], "1");
    EXPECT_EQ(got["video_format"], "5");
    EXPECT_EQ(got["video_full_range_flag"], "0");
    EXPECT_EQ(got["bitstream_restriction_flag"], "1");
    EXPECT_EQ(got["max_num_reorder_frames"], "0");
    // The buffering may not be lower than the number of reference frames, so equality is the
    // tightest promise the stream allows.
    EXPECT_EQ(got["max_dec_frame_buffering"], got["max_num_ref_frames"]);

    // h264_metadata writes the same colour fields; it adds no restriction of its own.
    Fields want = TraceSps(in, "h264_metadata=video_format=5:video_full_range_flag=0:colour_primaries=1:"
                               "transfer_characteristics=1:matrix_coefficients=1");
    ASSERT_FALSE(want.empty());
    // Walks the fields of the reference trace, which include the profile, the size and the
    // reference count, so a rewrite that disturbed an unrelated field fails here too.
    for (const auto& [name, value] : want) {
      if (want["bitstream_restriction_flag"] == "0" &&
          (name == "bitstream_restriction_flag" || name == "rbsp_stop_one_bit")) {
        continue;
      }
      EXPECT_EQ(got[name], value) << name;
    }
    if (in_frames.empty()) {
      auto [out_frames, source_frames] = Frames(out, in);
      // Two failed decodes would both give empty strings and compare equal.
      EXPECT_FALSE(source_frames.empty());
      EXPECT_EQ(out_frames, source_frames);
    } else {
      EXPECT_EQ(Frames(out), in_frames);
    }
  }
}

}  // namespace
}  // namespace orvy::h264
