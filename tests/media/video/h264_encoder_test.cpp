// The encoder's streams are read by ffprobe and decoded by ffmpeg: what they say of the
// profile, reordering, colour and key frames is the oracle, not what we asked x264 for.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "internal/h264/access_unit.h"
#include "media/video/x264_session.h"
#include "video_fixtures.h"

namespace orvy::media {
namespace {

using namespace testing;

std::vector<uint8_t> Concat(const std::vector<EncodedUnit>& units) {
  std::vector<uint8_t> out;
  for (const EncodedUnit& u : units) out.insert(out.end(), u.bytes.begin(), u.bytes.end());
  return out;
}

// key=value lines of an ffprobe section.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<EncodedUnit> EncodeAll(X264Session& s, int frames, const std::set<int>& keys,
                                   VideoPicture (*draw)(int, int, int, int)) {
  std::vector<EncodedUnit> units;
  for (int i = 0; i < frames; ++i) {
    auto got = s.Encode(draw(s.settings().width, s.settings().height, i, s.settings().fps), keys.count(i) > 0);
    EXPECT_TRUE(got.ok()) << got.error().text();
    if (got.ok()) units.insert(units.end(), got->begin(), got->end());
  }
  for (EncodedUnit& u : s.Flush()) units.push_back(std::move(u));
  return units;
}

TEST(H264Encoder, RefusesWhatX264MustNotSee) {
  struct Case {
    const char* name;
    EncoderSettings settings;
    const char* error;
  };
  const Case cases[] = {
      {"odd width", {EncoderUse::share, 641, 360, 30, 500'000}, "encoder: the size 641x360 is not even"},
      {"odd height", {EncoderUse::camera, 640, 361, 30, 500'000}, "encoder: the size 640x361 is not even"},
      {"below 16", {EncoderUse::share, 14, 360, 30, 500'000}, "encoder: the size 14x360 is below 16x16"},
      {"bitrate below 1 kbit/s", {EncoderUse::share, 64, 64, 30, 999}, "encoder: a bitrate of 999 bit/s is below 1 kbit/s"},
      {"no frame rate", {EncoderUse::share, 64, 64, 0, 500'000}, "encoder: a frame rate of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = X264Session::Open(c.settings);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
  }

  auto s = X264Session::Open({EncoderUse::share, 64, 48, 30, 200'000});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->name(), "x264 (software, low-latency)");
  EXPECT_TRUE((*s)->low_latency());
  auto wrong = (*s)->Encode(MovingPattern(64, 64, 0), false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "encoder: a 64x64 picture for a 64x48 encoder");
  VideoPicture short_rows = MovingPattern(64, 48, 0);
  short_rows.stride = 100;
  EXPECT_FALSE((*s)->Encode(short_rows, false).ok());
  VideoPicture cut = MovingPattern(64, 48, 0);
  cut.pixels = std::make_shared<std::vector<uint8_t>>(64 * 4 * 47);
  auto refused = (*s)->Encode(cut, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "encoder: 12032 bytes do not hold a 64x48 picture");
  EXPECT_FALSE((*s)->SetBitrate(500).ok());
}

TEST(H264Encoder, StreamsReadAsTheirProfileWithBt601ColourAndNoReordering) {
  struct Case {
    EncoderUse use;
    const char* profile;
  };
  for (const Case& c : {Case{EncoderUse::share, "High"}, Case{EncoderUse::camera, "Main"}}) {
    SCOPED_TRACE(c.profile);
    auto s = X264Session::Open({c.use, 320, 240, 30, 400'000});
    ASSERT_TRUE(s.ok()) << s.error().text();
    const std::set<int> keys = {0, 17, 40};
    auto units = EncodeAll(**s, 60, keys, MovingPattern);
    ASSERT_EQ(units.size(), 60u);
    std::set<int> key_units;
    for (size_t i = 0; i < units.size(); ++i) {
      if (units[i].key) key_units.insert(int(i));
      EXPECT_EQ(units[i].key, h264::HasIDR(units[i].bytes)) << i;
      EXPECT_EQ(units[i].at, FrameTime(int(i), 30)) << i;
    }
    EXPECT_EQ(key_units, keys);

    TempDir dir;
    WriteFile(dir / "s.h264", Concat(units));
    std::string file = (dir / "s.h264").string();
    auto stream = Fields(RunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                 "stream=profile,has_b_frames,color_space,color_primaries,color_transfer,"
                                 "color_range,width,height -of default=nw=1 " + file));
    EXPECT_EQ(stream["profile"], c.profile);
    EXPECT_EQ(stream["has_b_frames"], "0");
    EXPECT_EQ(stream["color_space"], "smpte170m");
    EXPECT_EQ(stream["color_primaries"], "smpte170m");
    EXPECT_EQ(stream["color_transfer"], "smpte170m");
    EXPECT_EQ(stream["color_range"], "tv");
    EXPECT_EQ(stream["width"], "320");
    EXPECT_EQ(stream["height"], "240");

    // Decodes clean, every picture.
    std::string crc = (dir / "s.crc").string();
    EXPECT_EQ(RunTool("ffmpeg -v error -xerror -i " + file + " -vsync passthrough -f framecrc " + crc + "; echo rc=$?"),
              "rc=0\n");
    EXPECT_EQ(RunTool("grep -vc '^#' " + crc), "60\n");

    // The IDR pictures ffprobe finds are the ones asked for.
    std::istringstream frames(RunTool("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
                                      "-of default=nw=1 " + file));
    std::set<int> probed;
    std::string line;
    for (int i = 0; std::getline(frames, line);) {
      if (line.rfind("key_frame=", 0) != 0) continue;
      if (line == "key_frame=1") probed.insert(i);
      ++i;
    }
    EXPECT_EQ(probed, keys);
  }
}

// The colours the decoder shows, converted as the stream's colour description says, are
// the colours put in: what the encoder says of its pixels is what libyuv made of them.
TEST(H264Encoder, ColoursComeBackAsTheyWentIn) {
  struct Case {
    const char* name;
    EncoderUse use;
    PixelFormat format;
    std::array<uint8_t, 4> pixel;  // BGRA, or Y0 U Y1 V
    std::array<int, 3> rgb;
  };
  const Case cases[] = {
      {"BGRA orange", EncoderUse::share, PixelFormat::bgra, {0x20, 0x80, 0xF0, 0xFF}, {0xF0, 0x80, 0x20}},
      {"BGRA grey", EncoderUse::share, PixelFormat::bgra, {0x60, 0x60, 0x60, 0xFF}, {0x60, 0x60, 0x60}},
      // BT.601 limited-range red.
      {"YUY2 red", EncoderUse::camera, PixelFormat::yuy2, {81, 90, 81, 240}, {255, 0, 0}},
      // The same red as planes: Y, then U, then V.
      {"I420 red", EncoderUse::share, PixelFormat::i420, {81, 90, 240, 0}, {255, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 64, h = 64;
    VideoPicture picture;
    if (c.format == PixelFormat::i420) {
      picture = NewI420(w, h);
      I420Planes planes = Planes(picture);
      uint8_t* y = Writable(picture);
      std::fill(y, y + w * h, c.pixel[0]);
      std::fill(y + (planes.u - planes.y), y + (planes.v - planes.y), c.pixel[1]);
      std::fill(y + (planes.v - planes.y), y + picture.pixels->size(), c.pixel[2]);
    } else {
      const int bpp = c.format == PixelFormat::bgra ? 4 : 2;
      auto px = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * bpp);
      for (size_t i = 0; i < px->size(); ++i) (*px)[i] = c.pixel[i % 4];
      picture = {c.format, w, h, w * bpp, px, {}, true};
    }
    auto s = X264Session::Open({c.use, w, h, 30, 300'000});
    ASSERT_TRUE(s.ok());
    std::vector<EncodedUnit> units;
    for (int i = 0; i < 3; ++i) {
      picture.at = FrameTime(i, 30);
      auto got = (*s)->Encode(picture, false);
      ASSERT_TRUE(got.ok()) << got.error().text();
      units.insert(units.end(), got->begin(), got->end());
    }
    for (auto& u : (*s)->Flush()) units.push_back(std::move(u));
    TempDir dir;
    WriteFile(dir / "c.h264", Concat(units));
    std::string rgb = RunTool("ffmpeg -v error -i " + (dir / "c.h264").string() +
                              " -frames:v 1 -f rawvideo -pix_fmt rgb24 - | od -An -tu1 -N3 -j6000");
    std::istringstream got(rgb);
    for (int k = 0; k < 3; ++k) {
      int v = -100;
      got >> v;
      EXPECT_NEAR(v, c.rgb[k], 6) << "channel " << k << " of " << rgb;
    }
  }
}

// x264 holds one picture back (it takes a picture's duration from the next timestamp),
// so the units come out one call late and the last from the flush.
TEST(H264Encoder, RepeatsAreMarkedAndLateTimestampsMoveOn) {
  auto s = X264Session::Open({EncoderUse::share, 64, 48, 30, 200'000});
  ASSERT_TRUE(s.ok());
  VideoPicture p = MovingPattern(64, 48, 0);
  std::vector<EncodedUnit> units;
  auto take = [&](Result<std::vector<EncodedUnit>> got) {
    ASSERT_TRUE(got.ok());
    units.insert(units.end(), got->begin(), got->end());
  };
  take((*s)->Encode(p, false));
  p.fresh = false;  // the same picture again, at the same time
  take((*s)->Encode(p, false));
  VideoPicture earlier = MovingPattern(64, 48, 1);
  earlier.at = p.at - std::chrono::milliseconds(5);
  take((*s)->Encode(earlier, false));
  for (EncodedUnit& u : (*s)->Flush()) units.push_back(std::move(u));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[0].fresh);
  EXPECT_TRUE(units[0].key);  // the first picture always is
  EXPECT_FALSE(units[1].fresh);
  EXPECT_FALSE(units[1].key);
  EXPECT_TRUE(units[2].fresh);
  EXPECT_EQ(units[1].at, p.at + std::chrono::microseconds(1));
  EXPECT_EQ(units[2].at, p.at + std::chrono::microseconds(2));
}

// Bits over every 1 s window (stepping by a picture), against the target in force for
// the whole window.
struct RateRun {
  std::vector<std::pair<TimePoint, size_t>> sizes;
  double WindowBits(TimePoint from) const {
    double bits = 0;
    for (auto& [at, n] : sizes)
      if (at >= from && at < from + std::chrono::seconds(1)) bits += 8.0 * n;
    return bits;
  }
};

TEST(H264Encoder, HoldsTheBitrateOnMotionAndTextAndFollowsAStep) {
  const int fps = 30, w = 640, h = 360;
  const int64_t before = 400'000, after = 800'000;
  const int step_at = 7 * fps, frames = 12 * fps;
  struct Fixture {
    const char* name;
    VideoPicture (*draw)(VideoPicture*, int, int, int, int);
  };
  for (const Fixture& f : {Fixture{"moving", MovingPatternOver}, Fixture{"scrolling text", ScrollingTextOver}}) {
    SCOPED_TRACE(f.name);
    auto s = X264Session::Open({EncoderUse::share, w, h, fps, before});
    ASSERT_TRUE(s.ok());
    RateRun run;
    VideoPicture picture;
    for (int i = 0; i < frames; ++i) {
      if (i == step_at) {
        ASSERT_TRUE((*s)->SetBitrate(after).ok());
      }
      picture = f.draw(&picture, w, h, i, fps);
      auto units = (*s)->Encode(picture, i == 0);
      ASSERT_TRUE(units.ok());
      for (auto& u : *units) run.sizes.push_back({u.at, u.bytes.size()});
    }
    for (auto& u : (*s)->Flush()) run.sizes.push_back({u.at, u.bytes.size()});
    const TimePoint step = FrameTime(step_at, fps);
    for (int i = 3 * fps; i + fps <= frames; ++i) {
      TimePoint from = FrameTime(i, fps);
      int64_t target;
      if (from + std::chrono::seconds(1) <= step) {
        target = before;
      } else if (from >= step + std::chrono::milliseconds(500)) {
        target = after;
      } else {
        continue;  // the window holds the step
      }
      double ratio = run.WindowBits(from) / double(target);
      EXPECT_GE(ratio, 0.7) << "window at frame " << i;
      EXPECT_LE(ratio, 1.3) << "window at frame " << i;
    }
  }
}

// Noise no encoder can squeeze: every picture takes all the rate control allows it. Picture
// i is drawn over the last one's pixels when nothing else holds them: a fresh picture each
// time (more than a megabyte at 720p) was most of the test's time under the thread
// sanitiser, which shadows every new page.
void Noise(VideoPicture& p, int w, int h, int i) {
  if (!p.pixels || p.pixels.use_count() != 1 || p.width != w || p.height != h) p = NewI420(w, h);
  p.fresh = true;
  uint8_t* px = Writable(p);
  const size_t n = p.pixels->size();
  uint32_t x = 2463534242u ^ static_cast<uint32_t>(i * 7919);
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return static_cast<uint8_t>(x);
  };
  // Eight bytes a store: the thread-sanitised tests check every store.
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t eight = 0;
    for (int b = 0; b < 8; ++b) eight |= uint64_t{next()} << (8 * b);
    std::memcpy(px + k, &eight, 8);  // little-endian: the first byte drawn first
  }
  for (; k < n; ++k) px[k] = next();
}

// The encoder meets its target at the rate the pictures really come, not only at the rate
// it was opened with: a screen that changes less often than the share's rate, a lower
// rung, a camera whose device runs at its own rate.
TEST(H264Encoder, MeetsItsTargetAtThePicturesRealRate) {
  struct Case {
    const char* name;
    EncoderUse use;
    int w, h, opened_fps;
    int64_t target;
    int fps_before, fps;  // the pictures' rate for the first 2 s, then
  };
  const Case cases[] = {
      {"share 60 at 60", EncoderUse::share, 640, 360, 60, 1'000'000, 60, 60},
      {"share 60 at 20", EncoderUse::share, 640, 360, 60, 1'000'000, 20, 20},
      {"share 60 at 10", EncoderUse::share, 640, 360, 60, 1'000'000, 10, 10},
      {"share 60, then a rung of 30", EncoderUse::share, 640, 360, 60, 1'000'000, 60, 30},
      {"camera 24 at 15", EncoderUse::camera, 1280, 720, 24, kCameraBitrate, 15, 15},
      {"camera 24 at 24", EncoderUse::camera, 1280, 720, 24, kCameraBitrate, 24, 24},
      {"camera 24 at 30", EncoderUse::camera, 1280, 720, 24, kCameraBitrate, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = X264Session::Open({c.use, c.w, c.h, c.opened_fps, c.target});
    ASSERT_TRUE(s.ok());
    // 2 s at the first rate, then 4 s at the second; the last 3 s are measured.
    const TimePoint start = kVideoT0, change = start + std::chrono::seconds(2), end = change + std::chrono::seconds(4);
    const TimePoint from = end - std::chrono::seconds(3);
    double bits = 0;
    int i = 0;
    VideoPicture p;
    for (TimePoint at = start; at < end; ++i) {
      Noise(p, c.w, c.h, i);
      p.at = at;
      auto units = (*s)->Encode(p, i == 0);
      ASSERT_TRUE(units.ok());
      for (const EncodedUnit& u : *units) bits += u.at >= from ? 8.0 * static_cast<double>(u.bytes.size()) : 0;
      at += std::chrono::microseconds(1'000'000 / (at < change ? c.fps_before : c.fps));
    }
    const double rate = bits / 3;
    EXPECT_GE(rate, 0.8 * static_cast<double>(c.target));
    EXPECT_LE(rate, 1.2 * static_cast<double>(c.target));
  }
}

}  // namespace
}  // namespace orvy::media
