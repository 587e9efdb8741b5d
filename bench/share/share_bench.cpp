// The share's video path at 1920 × 1080:
//   share_bench --encode [--frames N] [--bitrate BPS]
// runs N (600) pictures of a moving pattern through our encoder (libyuv conversion and
// x264) and the same raw pictures through ffmpeg's libx264 with our settings, in the same
// run, and prints the CPU time per picture of both and their ratio (goal: within 10 % of
// ffmpeg), then the cost of the video sender's write per unit (rewrite, seal, stamp,
// packetise, parity at 5 % loss) on the units our encoder made.
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "media/frame_crypt.h"
#include "media/video_sender.h"
#include "media/x264_session.h"

namespace {

using namespace orvy;
using namespace orvy::media;

constexpr int kW = 1920, kH = 1080, kFps = 30;

double ProcessCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ChildrenCpu() {
  rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  auto s = [](timeval v) { return double(v.tv_sec) + double(v.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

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

}  // namespace

int main(int argc, char** argv) {
  bool encode = false;
  int frames = 600;
  int64_t bitrate = 4'000'000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--encode") encode = true;
    else if (a == "--frames" && i + 1 < argc) frames = std::atoi(argv[++i]);
    else if (a == "--bitrate" && i + 1 < argc) bitrate = std::atoll(argv[++i]);
  }
  std::signal(SIGPIPE, SIG_IGN);  // a failing ffmpeg is reported, not fatal
  if (!encode || frames < 1) {
    std::fprintf(stderr, "usage: share_bench --encode [--frames N] [--bitrate BPS]\n");
    return 2;
  }
  return Encode(frames, bitrate);
}
