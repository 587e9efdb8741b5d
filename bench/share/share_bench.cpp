// The share's video path at 1920 × 1080:
//   share_bench --encode [--frames N] [--bitrate BPS]
// runs N (600) pictures of a moving pattern through our encoder (libyuv conversion and
// x264) and the same raw pictures through ffmpeg's libx264 with our settings, in the same
// run, and prints the CPU time per picture of both and their ratio (goal: within 10 % of
// ffmpeg), then the cost of the video sender's write per unit (rewrite, seal, stamp,
// packetise, parity at 5 % loss) on the units our encoder made.
//   share_bench --viewer [--frames N] [--bitrate BPS]
// sends N (600) pictures at 60 a second (6 Mbit/s unless given) through our sender, sealed
// and with parity, over a link that loses 5 % and reorders, into a viewer that asks for key
// frames as a watcher does; then decodes the units it handed on with libavcodec (one
// thread). Prints the CPU time per access unit of both and their ratio (goal: the viewer
// under 5 % of the decode).
//   share_bench --grab [--seconds S]
// the X11 display grab alone, beside ffmpeg's x11grab (grab_case.cpp).
//   share_bench --capture [--seconds S]
// the display share's capture and encoding beside ffmpeg's x11grab and libx264 (capture_case.cpp).
//   share_bench --glass [--seconds S]
// the display share's latency from the screen to a viewer's decoded picture (glass_case.cpp).
//   share_bench --camera [--frames N]
// the synthetic camera's 1280 × 720 pictures through our camera encoder, beside ffmpeg's
// libx264 (camera_case.cpp).
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "media/sealing/frame_crypt.h"
#include "media/video/key_asker.h"
#include "media/libav_decoder.h"
#include "media/video/share_viewer.h"
#include "media/video/video_sender.h"
#include "media/video/x264_session.h"
#include "camera_case.h"
#include "capture_case.h"
#include "cpu_time.h"
#include "glass_case.h"
#include "grab_case.h"

namespace {

using namespace orvy;
using namespace orvy::media;

constexpr int kW = 1920, kH = 1080, kFps = 30;

using orvy::bench::ChildrenCpu;
using orvy::bench::ProcessCpu;

// A page twice the picture's width (gradients, glyph-like blocks, stripes) that pans
// four pixels a picture, with a square moving across it.
class Pattern {
 public:
  Pattern() : page_(size_t(kW) * 2 * kH * 4) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW * 2; ++x) {
        uint8_t* p = &page_[(size_t(y) * kW * 2 + x) * 4];
        uint32_t h = uint32_t((y / 14) * 7919 + (x / 7) * 104729) * 2654435761u;
        bool ink = (y % 14) > 2 && (y % 14) < 11 && (x % 7) > 0 && ((h >> ((y % 14) + x % 7)) & 1);
        p[0] = ink ? 30 : uint8_t(x * 255 / (kW * 2));
        p[1] = ink ? 30 : uint8_t(y * 255 / kH);
        p[2] = ink ? 30 : uint8_t((x ^ y) & 0xff);
        p[3] = 255;
      }
    }
  }

  void Draw(int i, std::vector<uint8_t>& out) const {
    int shift = (i * 4) % kW;
    for (int y = 0; y < kH; ++y) {
      std::memcpy(&out[size_t(y) * kW * 4], &page_[(size_t(y) * kW * 2 + shift) * 4], size_t(kW) * 4);
    }
    int s = 160, x0 = (i * 12) % (kW - s), y0 = (i * 5) % (kH - s);
    for (int y = y0; y < y0 + s; ++y) std::memset(&out[(size_t(y) * kW + x0) * 4], 0xE0, size_t(s) * 4);
  }

 private:
  std::vector<uint8_t> page_;
};

double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class NullWriter : public rtc::RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader&, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    return payload.size();
  }
};

int Encode(int frames, int64_t bitrate) {
  Pattern pattern;
  auto session = X264Session::Open({EncoderUse::share, kW, kH, kFps, bitrate});
  if (!session.ok()) {
    std::fprintf(stderr, "%s\n", session.error().text().c_str());
    return 1;
  }

  // Ours: conversion and encoding, not the drawing.
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(kW) * kH * 4);
  std::vector<EncodedUnit> units;
  double ours = 0;
  size_t bytes = 0;
  const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  for (int i = 0; i < frames; ++i) {
    pattern.Draw(i, *pixels);
    VideoPicture picture{PixelFormat::bgra, kW, kH, kW * 4, pixels, t0 + std::chrono::microseconds(i * 1'000'000LL / kFps),
                         true};
    double before = ProcessCpu();
    auto got = (*session)->Encode(picture, i == 0);
    ours += ProcessCpu() - before;
    if (!got.ok()) return 1;
    for (auto& u : *got) {
      bytes += u.bytes.size();
      units.push_back(std::move(u));
    }
  }
  double before = ProcessCpu();
  for (auto& u : (*session)->Flush()) units.push_back(std::move(u));
  ours += ProcessCpu() - before;

  // ffmpeg's libx264 with our settings on the same raw pictures through a pipe.
  std::string kbps = std::to_string(bitrate / 1000) + "k";
  std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kW) + "x" + std::to_string(kH) +
                    " -r " + std::to_string(kFps) +
                    " -i - -c:v libx264 -preset superfast -tune zerolatency -profile:v high -bf 0 -g " +
                    std::to_string(kFps * 120) + " -pix_fmt yuv420p -crf 16 -maxrate " + kbps + " -bufsize " + kbps +
                    " -color_primaries smpte170m -color_trc smpte170m -colorspace smpte170m -f h264 /dev/null";
  double children = ChildrenCpu();
  FILE* ff = popen(cmd.c_str(), "w");
  if (!ff) return 1;
  std::vector<uint8_t> raw(size_t(kW) * kH * 4);
  for (int i = 0; i < frames; ++i) {
    pattern.Draw(i, raw);
    if (std::fwrite(raw.data(), 1, raw.size(), ff) != raw.size()) break;
  }
  int status = pclose(ff);
  double theirs = ChildrenCpu() - children;

  std::printf("encode %dx%d, %d pictures, %lld bit/s (ours: %.0f bit/s out)\n", kW, kH, frames,
              static_cast<long long>(bitrate), double(bytes) * 8 * kFps / frames);
  std::printf("  ours (libyuv + x264):   %8.2f ms CPU per picture\n", ours * 1000 / frames);
  std::printf("  ffmpeg -c:v libx264:    %8.2f ms CPU per picture%s\n", theirs * 1000 / frames,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (ffmpeg failed)");
  std::printf("  ratio ours / ffmpeg:    %8.3f\n", ours / theirs);

  // The sender's write on those units: a bound track with parity, real frame keys.
  auto crypt = std::make_shared<FrameCrypt>();
  std::map<uint32_t, FrameKey> keys;
  keys[1].fill(7);
  crypt->SetKeys(0, 1, keys);
  auto sender = VideoSender::Create("screen0", "screen", nullptr, crypt);
  rtc::NegotiatedCodec h264{"video/H264", {102, "H264", 90000, 0, "packetization-mode=1", {}}, std::nullopt};
  rtc::NegotiatedCodec parity{"video/x-orvy-fec", {118, "x-orvy-fec", 90000, 0, "", {}}, std::nullopt};
  (void)(*sender)->track()->Bind({"b", 1, h264, {h264, parity}, {}, std::make_shared<NullWriter>()});
  (*sender)->SetLoss(0.05, 0.05);
  before = ProcessCpu();
  for (const EncodedUnit& u : units) (*sender)->Write(u.bytes, u.at, u.fresh);
  double write = ProcessCpu() - before;
  std::printf("  sender write:           %8.1f µs CPU per unit (%zu units, %.1f KB each)\n",
              write * 1e6 / double(units.size()), units.size(), double(bytes) / 1024 / double(units.size()));
  return 0;
}

// Keeps the packets the sender writes, for the lossy link.
class KeepWriter : public rtc::RtpWriter {
 public:
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    rtc::RtpPacket p;
    p.header = header;
    p.payload.assign(payload.begin(), payload.end());
    packets.push_back(std::move(p));
    return payload.size();
  }
  std::vector<rtc::RtpPacket> packets;
};

int View(int frames, int64_t bitrate) {
  constexpr int kViewFps = 60;
  auto session = X264Session::Open({EncoderUse::share, kW, kH, kViewFps, bitrate});
  if (!session.ok()) {
    std::fprintf(stderr, "%s\n", session.error().text().c_str());
    return 1;
  }
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  Clock clock = [&] { return now; };
  std::map<uint32_t, FrameKey> keys;
  keys[1].fill(7);
  keys[2].fill(9);
  auto alice = std::make_shared<FrameCrypt>(clock);
  FrameCrypt bob(clock);
  alice->SetKeys(0, 1, keys);
  bob.SetKeys(0, 2, keys);
  auto sender = VideoSender::Create("screen0", "screen", nullptr, alice);
  auto link = std::make_shared<KeepWriter>();
  rtc::NegotiatedCodec h264{"video/H264", {102, "H264", 90000, 0, "packetization-mode=1", {}}, std::nullopt};
  rtc::NegotiatedCodec parity{"video/x-orvy-fec", {118, "x-orvy-fec", 90000, 0, "", {}}, std::nullopt};
  if (!sender.ok() || !(*sender)->track()->Bind({"b", 1, h264, {h264, parity}, {}, link}).ok()) return 1;
  (*sender)->SetLoss(0.05, 0.05);

  bool key_wanted = true;
  int asks = 0;
  KeyAsker asker(clock, [&] {
    ++asks;
    key_wanted = true;
  });
  // The live run: the encoder answers the viewer's key-frame requests.
  size_t bytes = 0, sent_units = 0, packets = 0, dropped = 0;
  Pattern pattern;
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(kW) * kH * 4);
  std::vector<std::vector<rtc::RtpPacket>> arrivals;  // per picture, in arrival order
  // Live, it keeps the units shown; replaying, it compares them with those (a copy would
  // cost more than the viewer).
  size_t replayed = 0, differing = 0;
  auto watch = [&](const std::vector<std::vector<rtc::RtpPacket>>* replay, std::vector<std::vector<uint8_t>>& shown,
                   double& cpu) -> ViewerStats {
    auto on_au = [&](std::span<const uint8_t> au, bool) {
      if (!replay) {
        shown.emplace_back(au.begin(), au.end());
      } else if (replayed >= shown.size() || !std::ranges::equal(au, shown[replayed++])) {
        ++differing;
      }
    };
    replayed = 0;
    ShareViewer viewer(clock, ViewerCallbacks{on_au,
                                              [&] { (void)asker.after(KeyAsker::kLossGap); },
                                              [&] { asker.keyCame(); },
                                              [&](std::span<const uint8_t> f) { return bob.Open(f); }});
    viewer.setParity(118);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dice(0, 1);
    std::vector<rtc::RtpPacket> late;  // held back to arrive after the next picture's packets
    for (int i = 0; i < frames; ++i) {
      now = TimePoint{} + std::chrono::hours(1) + std::chrono::microseconds(i * 1'000'000LL / kViewFps);
      if (!replay) {
        pattern.Draw(i, *pixels);
        VideoPicture picture{PixelFormat::bgra, kW, kH, kW * 4, pixels, now, true};
        auto got = (*session)->Encode(picture, std::exchange(key_wanted, false));
        if (!got.ok()) std::exit(1);
        for (const EncodedUnit& u : *got) {
          bytes += u.bytes.size();
          ++sent_units;
          (void)(*sender)->Write(u.bytes, u.at, u.fresh);
        }
        std::vector<rtc::RtpPacket> arriving = std::move(late);
        late.clear();
        for (rtc::RtpPacket& p : link->packets) {
          double roll = dice(rng);
          ++packets;
          if (roll < 0.05) {
            ++dropped;
          } else if (roll < 0.08) {
            late.push_back(std::move(p));
          } else {
            arriving.push_back(std::move(p));
          }
        }
        link->packets.clear();
        arrivals.push_back(std::move(arriving));
      }
      double before = ThreadCpu();
      for (const rtc::RtpPacket& p : (replay ? *replay : arrivals)[size_t(i)]) viewer.pushRTP(p);
      viewer.expire();  // the ticker, once a picture
      if (viewer.keyState().waiting) (void)asker.retry();
      cpu += ThreadCpu() - before;
    }
    return viewer.watched();
  };
  std::vector<std::vector<uint8_t>> shown;
  double live = 0;
  ViewerStats w = watch(nullptr, shown, live);
  const int live_asks = asks;
  // The same arrivals again, the encoder idle: the viewer's own cost. Its requests now go
  // nowhere, but the packets are those that answered them, so it shows the same units.
  constexpr int kReplays = 5;
  double viewing = 0;
  for (int r = 0; r < kReplays; ++r) {
    bob.Clear();
    bob.SetKeys(0, 2, keys);
    (void)watch(&arrivals, shown, viewing);
  }
  if (differing) std::fprintf(stderr, "the replays showed %zu other units\n", differing);
  viewing /= kReplays;

  auto decoder = testing::LibavDecoder::Open();
  if (!decoder.ok()) {
    std::fprintf(stderr, "%s\n", decoder.error().text().c_str());
    return 1;
  }
  int pictures = 0, failed = 0;
  double before = ThreadCpu();
  for (const auto& unit : shown) {
    auto n = (*decoder)->Decode(unit);
    if (n.ok()) pictures += *n;
    else ++failed;
  }
  double decoding = ThreadCpu() - before;

  std::printf("view %dx%d at %d a second, %d pictures, %lld bit/s asked (%.0f bit/s out)\n", kW, kH, kViewFps, frames,
              static_cast<long long>(bitrate), double(bytes) * 8 * kViewFps / frames);
  std::printf("  link: %zu packets, %zu lost, reordered 3 %%; viewer: %lld units shown of %zu, %lld lost, "
              "%lld rebuilt, %d key-frame requests\n",
              packets, dropped, static_cast<long long>(w.frames), sent_units, static_cast<long long>(w.lost),
              static_cast<long long>(w.rebuilt), live_asks);
  std::printf("  viewer (reorder, parity, open):  %8.1f µs CPU per unit (%.1f µs beside the encoder)\n",
              viewing * 1e6 / double(sent_units), live * 1e6 / double(sent_units));
  std::printf("  libavcodec decode (1 thread):    %8.1f µs CPU per unit (%d pictures, %d failed)\n",
              decoding * 1e6 / double(std::max<size_t>(shown.size(), 1)), pictures, failed);
  std::printf("  ratio viewer / decode:           %8.3f\n",
              (viewing / double(sent_units)) / (decoding / double(std::max<size_t>(shown.size(), 1))));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool encode = false, view = false, grab = false, capture = false, glass = false, camera = false;
  int frames = 600, seconds = 5;
  int64_t bitrate = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--encode") encode = true;
    else if (a == "--viewer") view = true;
    else if (a == "--grab") grab = true;
    else if (a == "--capture") capture = true;
    else if (a == "--glass") glass = true;
    else if (a == "--camera") camera = true;
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--frames" && i + 1 < argc) frames = std::atoi(argv[++i]);
    else if (a == "--bitrate" && i + 1 < argc) bitrate = std::atoll(argv[++i]);
  }
  std::signal(SIGPIPE, SIG_IGN);  // a failing ffmpeg is reported, not fatal
  if (int(encode) + int(view) + int(grab) + int(capture) + int(glass) + int(camera) != 1 || frames < 1 ||
      seconds < 1) {
    std::fprintf(stderr,
                 "usage: share_bench --encode|--viewer|--camera [--frames N] [--bitrate BPS] | "
                 "--grab|--capture|--glass [--seconds S]\n");
    return 2;
  }
  if (grab) return orvy::bench::Grab(seconds);
  if (capture) return orvy::bench::Capture(seconds);
  if (glass) return orvy::bench::Glass(seconds);
  if (camera) return orvy::bench::Camera(frames);
  if (view) return View(frames, bitrate ? bitrate : 6'000'000);
  return Encode(frames, bitrate ? bitrate : 4'000'000);
}
