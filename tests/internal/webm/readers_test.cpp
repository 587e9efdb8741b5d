// Files made from real libopus packets, read back by tools written apart from our code:
// mkvtoolnix (structure, offsets, extraction to Ogg), opus-tools (the playback length) and
// ffmpeg (demuxing and decoding).
#include <opus/opus.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/command_output.h"
#include "common/text.h"
#include "internal/webm/webm.h"
#include "opus_packets.h"

namespace orvy::webm {
namespace {

namespace fs = std::filesystem;
using testing::EncodeOptions;

// One row of the parameter table; the name also becomes the test's suffix and part of the kept
// packets' file name.
struct FileCase {
  const char* name;
  int count;
  EncodeOptions options;
  int64_t length_ms;  // what the packets last, less the pre-skip
};

// Found by gtest through argument-dependent lookup, so a failure prints the case's name instead of
// the struct's raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// In samples at 48 kHz: 312 / 48 = 6.5 ms. The codec delay, the OpusHead bytes and the expected
// lengths below all follow from it.
constexpr uint16_t kPreSkip = 312;

using orvy::testing::CommandOutput;

// Lower case, high nibble first, the form in which mkvmerge prints the codec private data: 0x4F
// gives "4f".
std::string Hex(std::span<const uint8_t> bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

// Packets kept in a file: each as its length (two bytes, little-endian) and its bytes.
std::vector<Packet> ReadPackets(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Packet> packets;
  uint8_t size[2];
  // Ends when no further length can be read. A missing file thus gives no packets, which the
  // caller's count check turns down.
  while (in.read(reinterpret_cast<char*>(size), 2)) {
    Packet p(size[0] | size[1] << 8);
    // A packet cut short voids the whole file, so that the caller encodes afresh instead of using
    // a part.
    if (!in.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(p.size()))) return {};
    packets.push_back(std::move(p));
  }
  return packets;
}

// Written whole under another name and renamed, so that a case reading meanwhile finds
// the whole file or none.
void WritePackets(const fs::path& path, const std::vector<Packet>& packets) {
  // The process ID keeps test processes that write at the same time from sharing a partial file.
  // It lies beside the target, as a rename works only within one file system.
  const fs::path part = path.string() + "." + std::to_string(getpid());
  {
    std::ofstream out(part, std::ios::binary);
    for (const Packet& p : packets) {
      // Two bytes hold lengths up to 65535; EncodePackets gives the encoder a buffer of 4000, so
      // no length is cut.
      const uint8_t size[2] = {static_cast<uint8_t>(p.size()), static_cast<uint8_t>(p.size() >> 8)};
      out.write(reinterpret_cast<const char*>(size), 2);
      out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
    // Keeping packets is only a saving: on a failed write nothing gets the final name, and the
    // caller still has its packets in memory.
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) fs::remove(part, ec);
}

// A long case's packets take seconds to encode, the same for each of its tests, and each
// test runs in a process of its own: the first keeps them in the build tree for the rest.
// Kept packets serve only while the encoder still makes their first ones.
std::vector<Packet> PacketsFor(const FileCase& c) {
  constexpr int kFirst = 50;
  // Below 5000 packets nothing is kept. Of the cases here only longest_note, with 45000, goes on
  // to the file.
  if (c.count < 100 * kFirst) return testing::EncodePackets(c.count, c.options);
  const EncodeOptions& o = c.options;
  // The options are part of the name, so a changed case looks for another file instead of taking
  // packets made with the old options.
  const fs::path kept = fs::path(ORVY_BINARY_DIR) / "tests" / "internal" / "webm" /
                        Sprintf("%s-%d-%d-%d-%d-%d-%d.packets", c.name, c.count, o.channels, o.frame_samples,
                                o.application, o.bitrate, o.complexity);
  const std::vector<Packet> first = testing::EncodePackets(kFirst, o);
  std::vector<Packet> read = ReadPackets(kept);
  // The count must be tested first: it ensures that read has at least the 50 packets std::equal
  // walks through.
  if (read.size() == static_cast<size_t>(c.count) && std::equal(first.begin(), first.end(), read.begin())) {
    return read;
  }
  std::vector<Packet> packets = testing::EncodePackets(c.count, o);
  WritePackets(kept, packets);
  return packets;
}

// Writes one case's packets to a file in a temporary directory before each test. The tests then
// run an outside tool on file_ and compare its findings with the case and with packets_, the
// packets as they went in.
class Readers : public ::testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/orvy-webm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const FileCase& c = GetParam();
    // The expected lengths count on 312 samples. A libopus with another look-ahead stops here
    // rather than in a puzzling mismatch later.
    ASSERT_EQ(testing::Lookahead(c.options), kPreSkip);
    packets_ = PacketsFor(c);
    ASSERT_EQ(Length(c.options.channels, kPreSkip, 48000, packets_).value(), c.length_ms);
    file_ = (dir_ / "note.webm").string();
    Status s = Write(
        [&](std::span<const uint8_t> bytes) {
          // The temporary stream closes at the end of the statement, so the bytes are on file
          // before a tool opens it. Opening truncates: a second call would replace the first one's
          // bytes.
          std::ofstream(file_, std::ios::binary)
              .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return Ok();
        },
        c.options.channels, kPreSkip, 48000, packets_);
    ASSERT_TRUE(s.ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string file_;
  std::vector<Packet> packets_;
};

TEST_P(Readers, MkvmergeFindsNoFault) {
  const FileCase& c = GetParam();
  auto j = nlohmann::json::parse(CommandOutput("mkvmerge -J " + file_));
  EXPECT_TRUE(j["errors"].empty()) << j["errors"];
  EXPECT_TRUE(j["warnings"].empty()) << j["warnings"];
  EXPECT_EQ(j["container"]["type"], "Matroska");
  // mkvmerge gives the duration in nanoseconds, so 13 ms must read 13000000.
  EXPECT_EQ(j["container"]["properties"]["duration"], c.length_ms * 1000000);
  ASSERT_EQ(j["tracks"].size(), 1u);
  const auto& track = j["tracks"][0]["properties"];
  EXPECT_EQ(track["codec_id"], "A_OPUS");
  // The pre-skip in nanoseconds: 312 / 48000 s = 6.5 ms.
  EXPECT_EQ(track["codec_delay"], 6500000);
  EXPECT_EQ(track["audio_channels"], c.options.channels);
  // After the magic come version 1 and the channels, then little-endian numbers: 0x0138 is the
  // pre-skip of 312 and 0x0000BB80 the rate of 48000. Gain and mapping family are 0.
  const uint8_t head[] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1,
                          static_cast<uint8_t>(c.options.channels), 0x38, 0x01, 0x80, 0xBB, 0, 0,
                          0, 0, 0};
  EXPECT_EQ(track["codec_private_data"], Hex(head));
  // The mono header spelled out as text, so that the check does not rest on Hex alone.
  if (c.options.channels == 1) {
    EXPECT_EQ(track["codec_private_data"], "4f707573486561640101380180bb0000000000");
  }
}

// Collects from mkvinfo where the elements lie and where the seek and cue entries point, then
// matches the two. Stored positions count from the start of the Segment's data, mkvinfo's from the
// start of the file, so data_start is added to each stored one.
TEST_P(Readers, PositionsAreWhereMkvinfoFindsTheElements) {
  std::istringstream lines(CommandOutput("mkvinfo -a -P -z " + file_));
  const RE2 segment(R"(^\+ Segment: size (\d+) at (\d+) size (\d+) data size (\d+))");
  const RE2 at(R"(^\|\+ (Segment information|Tracks|Cluster|Cues) at (\d+))");
  const RE2 seek_id(R"(Seek ID: .*\((Kax\w+)\))");
  const RE2 position(R"((Seek position|Cue cluster position): (\d+))");
  uint64_t data_start = 0;
  std::map<std::string, uint64_t> top;  // Info, Tracks, Cues by their seek name
  std::vector<uint64_t> clusters, cue_positions;
  std::vector<std::pair<std::string, uint64_t>> seeks;
  std::string line, name, kind, last_seek;
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (std::getline(lines, line)) {
    if (RE2::PartialMatch(line, segment, &a, &b, &c, &d)) {
      // Whole size less data size is the Segment's header. At 36 with size 1012 and data size
      // 1000, the data starts at 36 + 12 = 48.
      data_start = b + c - d;
    } else if (RE2::PartialMatch(line, at, &name, &a)) {
      // Clusters repeat and are kept in file order; the others are filed under the Kax names that
      // the Seek ID lines use.
      if (name == "Cluster") clusters.push_back(a);
      else top[name == "Segment information" ? "KaxInfo" : "Kax" + name] = a;
    } else if (RE2::PartialMatch(line, seek_id, &name)) {
      // The position comes on a later line than its ID, so the ID is held until then.
      last_seek = name;
    } else if (RE2::PartialMatch(line, position, &kind, &a)) {
      if (kind == "Seek position") seeks.emplace_back(last_seek, a);
      else cue_positions.push_back(a);
    }
  }
  ASSERT_GT(data_start, 0u);
  ASSERT_EQ(seeks.size(), 3u);
  for (const auto& [target, pos] : seeks) {
    ASSERT_TRUE(top.count(target)) << target;
    EXPECT_EQ(pos + data_start, top[target]) << target;
  }
  ASSERT_FALSE(clusters.empty());
  ASSERT_EQ(cue_positions.size(), clusters.size());
  // Cue points must come one per cluster and in the same order, so equal indexes belong together.
  for (size_t i = 0; i < clusters.size(); ++i) {
    EXPECT_EQ(cue_positions[i] + data_start, clusters[i]) << "cluster " << i;
  }
}

TEST_P(Readers, FfprobeSeesOpusFromTheCodecDelayOnePacketPerFrame) {
  auto j = nlohmann::json::parse(CommandOutput(
      "ffprobe -v error -of json -show_format -show_streams -show_packets " + file_));
  EXPECT_EQ(j["format"]["format_name"], "matroska,webm");
  // Timestamps are whole milliseconds, so the 6.5 ms delay shows as -7 ms, here and in each pts
  // below.
  EXPECT_EQ(j["format"]["start_time"], "-0.007000");
  ASSERT_EQ(j["streams"].size(), 1u);
  EXPECT_EQ(j["streams"][0]["codec_name"], "opus");
  EXPECT_EQ(j["streams"][0]["channels"], GetParam().options.channels);
  const auto& packets = j["packets"];
  ASSERT_EQ(packets.size(), packets_.size());
  // 48 samples make a millisecond: 960 gives steps of 20, 2880 steps of 60.
  const int step = GetParam().options.frame_samples / 48;
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i]["pts"].get<int64_t>(), -7 + step * static_cast<int64_t>(i)) << i;
    ASSERT_EQ(std::stoul(packets[i]["size"].get<std::string>()), packets_[i].size()) << i;
  }
}

TEST_P(Readers, OpusinfoPlaysTheLengthAfterExtraction) {
  const std::string ogg = (dir_ / "n.opus").string();
  CommandOutput("mkvextract " + file_ + " tracks 0:" + ogg + " >/dev/null");
  std::string info = CommandOutput("opusinfo " + ogg);
  int minutes = 0, seconds = 0, millis = 0;
  ASSERT_TRUE(RE2::PartialMatch(info, R"(Playback length: (\d+)m:(\d+)\.(\d+)s)", &minutes,
                                &seconds, &millis))
      << info;
  // For longest_note, 14m:59.993s gives (14 × 60 + 59) × 1000 + 993 = 899993.
  EXPECT_EQ((minutes * 60 + seconds) * 1000 + millis, GetParam().length_ms);
  EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
}

TEST_P(Readers, FfmpegDecodesWithoutAWord) {
  // The null output decodes everything and keeps nothing; 2>&1 brings error messages into the
  // compared text, so one complaint fails the test.
  EXPECT_EQ(CommandOutput("ffmpeg -nostdin -v error -i " + file_ + " -f null - 2>&1"), "");
}

EncodeOptions Opts(int channels, int frame, int application, int bitrate, int complexity) {
  return {.channels = channels, .frame_samples = frame, .application = application,
          .bitrate = bitrate, .complexity = complexity};
}

// Lengths: (packets × frame − 312) × 1000 / 48000.
INSTANTIATE_TEST_SUITE_P(
    Files, Readers,
    ::testing::Values(
        FileCase{"one_packet", 1, Opts(1, 960, OPUS_APPLICATION_VOIP, 32000, 10), 13},
        FileCase{"second_cluster", 251, Opts(1, 960, OPUS_APPLICATION_VOIP, 32000, 10), 5013},
        FileCase{"code3_60ms", 100, Opts(1, 2880, OPUS_APPLICATION_AUDIO, 64000, 10), 5993},
        FileCase{"stereo", 251, Opts(2, 960, OPUS_APPLICATION_AUDIO, 64000, 10), 5013},
        FileCase{"longest_note", 45000, Opts(1, 960, OPUS_APPLICATION_VOIP, 32000, 1),
                 899993}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealPackets, SixtyMsAudioPacketsCarryThreeFramesInCodeThree) {
  auto packets = testing::EncodePackets(20, Opts(1, 2880, OPUS_APPLICATION_AUDIO, 64000, 10));
  for (const Packet& p : packets) {
    // The low two bits of the first byte are the code; code 3 adds a second byte whose low six
    // bits count the frames, here 3 × 20 ms.
    ASSERT_EQ(p[0] & 3, 3);
    EXPECT_EQ(p[1] & 0x3F, 3);
  }
}

}  // namespace
}  // namespace orvy::webm
