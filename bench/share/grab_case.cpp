// share_bench --grab [--seconds S]: the X11 display grab alone on a private Xvfb whose
// whole 1920 × 1080 screen pans every 1/60 s, asked for 60 pictures a second; then ffmpeg's
// x11grab of the same screen at 60 a second, raw, in the same run. Prints pictures a
// second and CPU per picture: ours (this process, painter included) and the X server's,
// which does the copying of an MIT-SHM grab, beside ffmpeg's and the server's then.
#include "grab_case.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cpu_time.h"
#include "panner.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/xvfb.h"

namespace orvy::bench {
namespace {

using namespace std::chrono_literals;
constexpr int kW = Panner::kW, kH = Panner::kH, kFps = Panner::kFps;

}  // namespace

int Grab(int seconds) {
  testing::Xvfb x;
  const std::optional<uint32_t> shown = FirstDisplay(x);
  if (!shown) return 1;
  const pid_t server = x.server_pid();
  Panner panner(x.display());
  std::this_thread::sleep_for(500ms);

  auto opened = platform::OpenX11Screen(x.display())(*shown, false, nullptr);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  std::atomic<int> pictures{0};
  const double cpu0 = ProcessCpu(), server0 = PidCpu(server);
  const auto t0 = std::chrono::steady_clock::now();
  auto started = (*opened)->Start(kFps, {[&](platform::ScreenPicture) { ++pictures; }, nullptr});
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*opened)->Stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double ours = ProcessCpu() - cpu0, ours_server = PidCpu(server) - server0;
  const int n = std::max(pictures.load(), 1);

  // ffmpeg on the same panning screen, its frames thrown away raw.
  const double child0 = ChildrenCpu(), server1 = PidCpu(server);
  const std::string cmd = "ffmpeg -loglevel error -nostats -f x11grab -framerate 60 -video_size 1920x1080 -i " +
                          x.display() + " -t " + std::to_string(seconds) +
                          " -c:v rawvideo -f null - -progress - 2>/dev/null | grep '^frame=' | tail -1";
  const auto f0 = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  if (p == nullptr || std::fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
  if (p) pclose(p);
  const double ffmpeg_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
  const double theirs = ChildrenCpu() - child0, theirs_server = PidCpu(server) - server1;
  const int frames = std::max(std::atoi(buf + (std::strncmp(buf, "frame=", 6) == 0 ? 6 : 0)), 1);

  std::printf("grab %dx%d asked at %d a second, the whole screen panning %d times a second\n", kW, kH, kFps, kFps);
  std::printf("  ours:   %5.1f pictures/s  %7.1f µs CPU per picture here (painter included), %7.1f µs in the X server\n",
              n / wall, ours * 1e6 / n, ours_server * 1e6 / n);
  std::printf("  ffmpeg: %5.1f pictures/s  %7.1f µs CPU per picture (raw, no encode),       %7.1f µs in the X server\n",
              frames / ffmpeg_wall, theirs * 1e6 / frames, theirs_server * 1e6 / frames);
  return 0;
}

}  // namespace orvy::bench
