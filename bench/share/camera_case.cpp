// share_bench --camera [--frames N]
// N (600) pictures of the synthetic camera at 1280 × 720 in YUYV, as a camera hands them
// over, through our camera encoder (libyuv's conversion and x264: Main, 1.5 Mbit/s, one
// key frame in 2880) and, in the same run, the same raw pictures through ffmpeg's libx264
// with the same settings. Prints the CPU time per picture of both and their ratio (goal:
// within 10 % of ffmpeg), and the bitrate each made.
#include "camera_case.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "media/synthetic_camera.h"
#include "media/video/x264_session.h"

namespace orvy::bench {

namespace {

using namespace orvy::media;

constexpr int kW = 1280, kH = 720, kFps = 24;

}  // namespace

int Camera(int frames) {
  auto session = X264Session::Open({EncoderUse::camera, kW, kH, kFps, kCameraBitrate});
  if (!session.ok()) {
    std::fprintf(stderr, "%s\n", session.error().text().c_str());
    return 1;
  }
  // Drawn once, outside both measures.
  std::vector<std::shared_ptr<std::vector<uint8_t>>> pictures;
  for (int i = 0; i < frames; ++i) {
    pictures.push_back(std::make_shared<std::vector<uint8_t>>(testing::SyntheticYUYV(kW, kH, i)));
  }

  double ours = 0;
  size_t bytes = 0;
  const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  for (int i = 0; i < frames; ++i) {
    VideoPicture picture{PixelFormat::yuy2, kW, kH, kW * 2, pictures[size_t(i)],
                         t0 + std::chrono::microseconds(i * 1'000'000LL / kFps), true};
    double before = ProcessCpu();
    auto got = (*session)->Encode(picture, i == 0);
    ours += ProcessCpu() - before;
    if (!got.ok()) {
      std::fprintf(stderr, "%s\n", got.error().text().c_str());
      return 1;
    }
    for (const EncodedUnit& u : *got) bytes += u.bytes.size();
  }
  double before = ProcessCpu();
  for (const EncodedUnit& u : (*session)->Flush()) bytes += u.bytes.size();
  ours += ProcessCpu() - before;

  // ffmpeg's libx264 with our camera's settings; its stream is kept to be measured.
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("orvy-camera-bench-" + std::to_string(getpid()) + ".h264");
  const std::string kbps = std::to_string(kCameraBitrate / 1000);
  const std::string cmd =
      "ffmpeg -v error -y -f rawvideo -pix_fmt yuyv422 -s " + std::to_string(kW) + "x" + std::to_string(kH) + " -r " +
      std::to_string(kFps) + " -i - -c:v libx264 -preset superfast -tune zerolatency -profile:v main -bf 0 -g " +
      std::to_string(kFps * 120) + " -pix_fmt yuv420p -crf 16 -maxrate " + kbps + "k -bufsize " +
      std::to_string(kCameraBitrate * 3 / 2 / 1000) +
      "k -color_primaries smpte170m -color_trc smpte170m -colorspace smpte170m -f h264 " + out.string();
  double children = ChildrenCpu();
  FILE* ff = popen(cmd.c_str(), "w");
  if (!ff) return 1;
  for (const auto& p : pictures) {
    if (std::fwrite(p->data(), 1, p->size(), ff) != p->size()) break;
  }
  int status = pclose(ff);
  double theirs = ChildrenCpu() - children;
  std::error_code ec;
  const auto their_bytes = std::filesystem::file_size(out, ec);
  std::filesystem::remove(out, ec);

  std::printf("camera %dx%d YUYV, %d pictures at %d a second, %lld bit/s asked\n", kW, kH, frames, kFps,
              static_cast<long long>(kCameraBitrate));
  std::printf("  bit/s out: ours %.0f, ffmpeg's %.0f\n", double(bytes) * 8 * kFps / frames,
              double(their_bytes) * 8 * kFps / frames);
  std::printf("  ours (libyuv + x264):   %8.2f ms CPU per picture\n", ours * 1000 / frames);
  std::printf("  ffmpeg -c:v libx264:    %8.2f ms CPU per picture%s\n", theirs * 1000 / frames,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (ffmpeg failed)");
  std::printf("  ratio ours / ffmpeg:    %8.3f\n", ours / theirs);
  return 0;
}

}  // namespace orvy::bench
