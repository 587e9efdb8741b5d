// share_bench --grab [--seconds S]: the X11 display grab alone on a private Xvfb whose
// whole 1920 × 1080 screen pans every 1/60 s, asked for 60 pictures a second; then ffmpeg's
// x11grab of the same screen at 60 a second, raw, in the same run. Prints pictures a
// second and CPU per picture: ours (this process, painter included) and the X server's,
// which does the copying of an MIT-SHM grab, beside ffmpeg's and the server's then.
#include "grab_case.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/x11_sources.h"
#include "platform/capture/xvfb.h"

namespace orvy::bench {
namespace {

using namespace std::chrono_literals;
constexpr int kW = 1920, kH = 1080, kFps = 60;

// A running process's CPU time (user + system), from /proc.
double PidCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Pans a page twice the screen's width across the root, server side, 60 times a second.
class Panner {
 public:
  explicit Panner(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
    page_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen->root_depth, page_, root_, kW * 2, kH);
    std::vector<uint8_t> rows(size_t(kW) * 2 * 16 * 4);
    for (int y0 = 0; y0 < kH; y0 += 16) {
      for (int y = y0; y < y0 + 16; ++y) {
        for (int x = 0; x < kW * 2; ++x) {
          uint8_t* p = &rows[(size_t(y - y0) * kW * 2 + x) * 4];
          p[0] = uint8_t(x * 255 / (kW * 2));
          p[1] = uint8_t(y * 255 / kH);
          p[2] = uint8_t((x ^ y) & 0xff);
          p[3] = 0;
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, page_, gc_, kW * 2, 16, 0, int16_t(y0), 0, 24,
                    uint32_t(rows.size()), rows.data());
    }
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop_; ++i) {
        xcb_copy_area(c_, page_, root_, gc_, int16_t((i * 8) % kW), 0, 0, 0, kW, kH);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        next += std::chrono::microseconds(1'000'000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Panner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t page_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int Grab(int seconds) {
  testing::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  auto displays = platform::ListDisplays(c, 0);
  xcb_disconnect(c);
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "no display to grab\n");
    return 1;
  }
  const pid_t server = x.server_pid();
  Panner panner(x.display());
  std::this_thread::sleep_for(500ms);

  auto opened = platform::OpenX11Screen(x.display())((*displays)[0].id, false);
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
