// A real H.264 stream, made by libx264 at test time with several slices per picture,
// access-unit delimiters and filler data, goes through seal, the RTP payloader and
// depacketiser (which must give the sealed frame back byte for byte) and open.
// ffmpeg is the oracle twice: its header trace says where each slice header's
// pic_parameter_set_id ends, and decoding the opened stream gives the same pictures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "crypt_fixture.h"
#include "media/sealing/h264_clear.h"
#include "rtc/h264_depacketizer.h"
#include "rtc/h264_payloader.h"

extern char** environ;

namespace orvy::media {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::CallTest;

// Runs a tool with its output and error output in files; its exit status.
int RunTool(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes ReadBytes(const fs::path& p) {
  std::string s = ReadText(p);
  return Bytes(s.begin(), s.end());
}

void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int NalType(std::span<const uint8_t> unit) { return unit.empty() ? -1 : unit[0] & 0x1F; }

// The stream cut before every access-unit delimiter, with the start code as written.
std::vector<Bytes> AccessUnits(const Bytes& stream) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1F) == 9) {
      cuts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<Bytes> aus;
  for (size_t k = 0; k < cuts.size(); ++k) {
    size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
    aus.emplace_back(stream.begin() + static_cast<ptrdiff_t>(cuts[k]),
                     stream.begin() + static_cast<ptrdiff_t>(end));
  }
  return aus;
}

// From ffmpeg's header trace: for every slice in stream order, the slice-header bytes
// after the NAL header through the last bit of pic_parameter_set_id.
std::vector<size_t> TracedSliceHeaderBytes(const std::string& trace) {
  std::vector<size_t> out;
  std::istringstream lines(trace);
  std::string line;
  bool in_slice = false;
  while (std::getline(lines, line)) {
    if (line.find("Slice Header") != std::string::npos) in_slice = true;
    size_t name = line.find(" pic_parameter_set_id ");
    if (!in_slice || name == std::string::npos) continue;
    in_slice = false;
    size_t close = line.find("] ");
    std::istringstream before(line.substr(close + 2, name - close - 2));
    std::istringstream after(line.substr(name + 22));
    size_t bit = 0;
    std::string bits;
    before >> bit;
    after >> bits;
    size_t end_bits = bit + bits.size();
    out.push_back((end_bits + 7) / 8 - 1);
  }
  return out;
}

std::string DecodedPictures(const fs::path& stream, const fs::path& dir, const std::string& name) {
  fs::path md5 = dir / (name + ".framemd5");
  int rc = RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", stream.string(),
                "-f", "framemd5", md5.string()},
               dir / (name + ".out"), dir / (name + ".err"));
  EXPECT_EQ(rc, 0) << ReadText(dir / (name + ".err"));
  // Keep the picture lines only: the header names the input.
  std::istringstream in(ReadText(md5));
  std::string line, pictures;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') pictures += line + "\n";
  }
  return pictures;
}

class H264StreamTest : public CallTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvy-h264-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(H264StreamTest, EveryAccessUnitKeepsItsClearRangesAndOpensByteForByte) {
  fs::path in = dir_ / "in.h264";
  int rc = RunTool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=320x240:rate=30", "-frames:v", "30", "-c:v", "libx264", "-preset",
                "veryfast", "-g", "15", "-bf", "2", "-x264-params", "slices=4:aud=1:nal-hrd=cbr",
                "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M", "-bufsize", "1M", "-f", "h264",
                in.string()},
               dir_ / "make.out", dir_ / "make.err");
  ASSERT_EQ(rc, 0) << "ffmpeg with libx264 is needed (scripts/setup): " << ReadText(dir_ / "make.err");
  Bytes stream = ReadBytes(in);

  // The stream holds what the test is about.
  int slices = 0, fillers = 0, short_codes = 0;
  for (auto unit : SplitNALs(stream)) {
    int t = NalType(unit);
    slices += t == 1 || t == 5;
    fillers += t == 12;
    short_codes += unit.data() - stream.data() >= 4 && unit.data()[-4] != 0;
  }
  std::vector<Bytes> aus = AccessUnits(stream);
  ASSERT_EQ(aus.size(), 30u);
  EXPECT_EQ(slices, 4 * 30) << "four slices per picture";
  EXPECT_GT(fillers, 0) << "filler data";
  EXPECT_GT(short_codes, 0) << "three-byte start codes";

  ASSERT_EQ(RunTool({"ffmpeg", "-hide_banner", "-i", in.string(), "-c", "copy", "-bsf:v",
                 "trace_headers", "-f", "null", "-"},
                dir_ / "trace.out", dir_ / "trace.err"),
            0);
  std::vector<size_t> traced = TracedSliceHeaderBytes(ReadText(dir_ / "trace.err"));
  ASSERT_EQ(traced.size(), static_cast<size_t>(slices));

  BothSetKeys(7);
  rtc::H264Payloader payloader(1188);
  size_t slice_index = 0;
  Bytes opened_stream;
  for (size_t k = 0; k < aus.size(); ++k) {
    SCOPED_TRACE("access unit " + std::to_string(k));
    Bytes normalized = NormalizeH264(aus[k]);
    auto ranges = H264Clear(normalized);

    // Each slice keeps its NAL header and slice header through pic_parameter_set_id clear.
    for (auto unit : SplitNALs(normalized)) {
      int t = NalType(unit);
      if (t != 1 && t != 5) continue;
      size_t off = static_cast<size_t>(unit.data() - normalized.data());
      size_t clear = 1 + traced[slice_index++];
      EXPECT_EQ(SliceHeaderBytes(unit), clear - 1);
      bool covered = false;
      for (const FrameRange& r : ranges) covered |= r.off <= off - 4 && off + clear <= r.off + r.n;
      EXPECT_TRUE(covered) << "slice at " << off;
    }

    Bytes sealed = alice.Seal(FrameCodec::h264, aus[k]);
    ASSERT_FALSE(sealed.empty());

    // Through the RTP payloader (the share's payload limit) and the depacketiser.
    std::vector<Bytes> payloads = payloader.Payload(sealed);
    std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
    auto depacketized = rtc::DepacketizeH264(views);
    ASSERT_TRUE(depacketized.ok()) << depacketized.error().text();
    Bytes rebuilt = std::move(*depacketized);
    ASSERT_EQ(rebuilt, sealed);

    auto parsed = ParseSealed(rebuilt);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->head.ranges, ranges);
    for (const FrameRange& r : ranges) {
      EXPECT_TRUE(std::equal(normalized.begin() + static_cast<ptrdiff_t>(r.off),
                             normalized.begin() + static_cast<ptrdiff_t>(r.off + r.n),
                             parsed->body.begin() + static_cast<ptrdiff_t>(r.off)));
    }

    auto opened = bob.Open(rebuilt);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    ASSERT_EQ(*opened, normalized);
    opened_stream.insert(opened_stream.end(), opened->begin(), opened->end());
  }
  EXPECT_EQ(slice_index, traced.size());

  fs::path out = dir_ / "opened.h264";
  WriteBytes(out, opened_stream);
  std::string want = DecodedPictures(in, dir_, "in");
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(DecodedPictures(out, dir_, "opened"), want);
}

}  // namespace
}  // namespace orvy::media
