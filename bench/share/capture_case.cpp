// share_bench --capture [--seconds S]: on a private Xvfb whose whole 1920 × 1080 screen pans
// every 1/60 s, the display share as the app runs it (X11 grab, conversion on the share
// queue, x264 on the layer's thread) with its top layer alone at 60 a second, then
//   ffmpeg -f x11grab -framerate 60 -i :N -c:v libx264 -preset superfast -tune zerolatency
//          -profile:v high -f null -
// with our rate control on the same screen, then the share again with its three layers,
// and last the screen held still. Each figure is taken over S seconds after a second to
// settle, so neither side's start counts. Prints pictures a second and CPU per picture
// (goal: ours within 10 % of ffmpeg's), the X server's share of it (it copies an MIT-SHM
// grab for both) and the load average, which the figures only make sense beside.
#include "capture_case.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "media/share/share_capture.h"
#include "panner.h"
#include "platform/capture/x11_grab.h"
#include "platform/capture/xvfb.h"

namespace orvy::bench {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
constexpr int kFps = Panner::kFps;
constexpr int32_t kTopBps = 6'000'000;  // the share's first rate at 1080p60
constexpr auto kSettle = 1s;

double Now() { return Seconds(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// What the share's sink has seen, per layer.
struct Units {
  std::array<std::atomic<int64_t>, 3> count{};
  std::array<std::atomic<int64_t>, 3> fresh{};
  std::array<std::atomic<int64_t>, 3> bytes{};
};

// One reading of everything a figure is a difference of.
struct Mark {
  double at = 0;
  double cpu = 0;      // this process, the painter's thread left out
  double server = 0;   // the X server
  std::array<int64_t, 3> count{}, fresh{}, bytes{};

  static Mark Take(const Units& u, Panner* painter, pid_t server) {
    Mark m;
    m.at = Now();
    m.cpu = ProcessCpu() - (painter ? painter->cpu() : 0);
    m.server = PidCpu(server);
    for (size_t l = 0; l < 3; ++l) {
      m.count[l] = u.count[l].load();
      m.fresh[l] = u.fresh[l].load();
      m.bytes[l] = u.bytes[l].load();
    }
    return m;
  }
};

struct Span {
  Mark from, to;
  double wall() const { return to.at - from.at; }
  int64_t units(size_t l) const { return to.count[l] - from.count[l]; }
  int64_t fresh(size_t l) const { return to.fresh[l] - from.fresh[l]; }
  double rate(size_t l) const { return double(units(l)) / wall(); }
  double mbps(size_t l) const { return double(to.bytes[l] - from.bytes[l]) * 8 / wall() / 1e6; }
  // Milliseconds of CPU per top-layer unit: ours, the server's.
  double cpu_per_top() const { return (to.cpu - from.cpu) * 1e3 / double(std::max<int64_t>(units(0), 1)); }
  double server_per_top() const { return (to.server - from.server) * 1e3 / double(std::max<int64_t>(units(0), 1)); }
};

// ffmpeg's run on the screen: pictures a second and milliseconds of CPU per picture, its
// own and the X server's, between its first progress report after the settling second
// and its last, read from /proc while it runs.
struct FfmpegRun {
  bool ok = false;
  double fps = 0, cpu_per_frame = 0, server_per_frame = 0;
};

FfmpegRun Ffmpeg(const std::string& display, int seconds, pid_t server) {
  const std::string kbps = std::to_string(kTopBps / 1000) + "k";
  const std::string length = std::to_string(seconds + 1);
  std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-stats_period", "0.25",
      "-f", "x11grab", "-framerate", std::to_string(kFps), "-video_size", "1920x1080", "-i", display, "-t", length,
      "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-profile:v", "high",
      // Our encoder's rate control and picture format: high needs 4:2:0 beside x11grab's BGR0.
      "-pix_fmt", "yuv420p", "-bf", "0", "-crf", "16", "-maxrate", kbps, "-bufsize", kbps, "-f", "null", "-"};
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, 0);
    dup2(quiet, 2);
    close(out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp("ffmpeg", args.data());
    _exit(127);
  }
  close(out[1]);
  FILE* progress = fdopen(out[0], "r");
  struct Reading {
    double at = 0, cpu = 0, server = 0;
    long frames = 0;
  };
  std::optional<Reading> first;
  Reading last;
  const double start = Now();
  long frames = 0;
  char line[256];
  while (progress && std::fgets(line, sizeof line, progress)) {
    std::string l(line);
    if (l.rfind("frame=", 0) == 0) frames = std::atol(l.c_str() + 6);
    if (l.rfind("progress=", 0) != 0 || frames == 0) continue;
    Reading r{Now(), PidCpu(pid), PidCpu(server), frames};
    if (!first && r.at - start >= Seconds(kSettle).count()) first = r;
    if (first) last = r;
  }
  if (progress) fclose(progress);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !first || last.frames <= first->frames) return {};
  const double n = double(last.frames - first->frames);
  return {true, n / (last.at - first->at), (last.cpu - first->cpu) * 1e3 / n, (last.server - first->server) * 1e3 / n};
}

}  // namespace

int Capture(int seconds) {
  testing::Xvfb x;
  const std::optional<uint32_t> shown = FirstDisplay(x);
  if (!shown) return 1;
  const pid_t server = x.server_pid();
  const std::string load_before = LoadAverage();

  auto units = std::make_shared<Units>();
  media::ShareSink sink;
  sink.frame = [units](int layer, std::span<const uint8_t> bytes, bool, bool fresh) {
    if (layer < 0 || layer > 2) return;
    units->count[size_t(layer)]++;
    units->bytes[size_t(layer)] += int64_t(bytes.size());
    if (fresh) units->fresh[size_t(layer)]++;
  };
  sink.error = [](std::string text, bool) { std::fprintf(stderr, "share ended: %s\n", text.c_str()); };
  auto start = [&](media::ShareCapture& share) {
    std::string error;
    if (share.orvyStartShare(*shown, false, 1080, kFps, kTopBps, false, nullptr, &error) != 0) {
      std::fprintf(stderr, "share: %s\n", error.c_str());
      return false;
    }
    return true;
  };
  auto measure = [&](Panner* painter, std::chrono::duration<double> settle, int over) {
    std::this_thread::sleep_for(settle);
    Span s;
    s.from = Mark::Take(*units, painter, server);
    std::this_thread::sleep_for(std::chrono::seconds(over));
    s.to = Mark::Take(*units, painter, server);
    return s;
  };

  auto painter = std::make_unique<Panner>(x.display());
  Span top;
  {
    media::ShareCapture share(platform::OpenX11Screen(x.display()));
    share.Connect(sink);
    if (!start(share)) return 1;
    top = measure(painter.get(), kSettle, seconds);
  }
  const FfmpegRun ffmpeg = Ffmpeg(x.display(), seconds, server);

  media::ShareCapture share(platform::OpenX11Screen(x.display()));
  share.Connect(sink);
  if (!start(share)) return 1;
  // The lower layers as the share plans them at 1080p60, at their first rates.
  share.orvyShareSetLayer(1, 540, 60, 1'100'000);
  share.orvyShareSetLayer(2, 360, 30, 350'000);
  const Span three = measure(painter.get(), kSettle, seconds);
  painter.reset();
  // A still screen: the repeats of its first second, then the one a second that follows.
  const Span first_second = measure(nullptr, 0s, 1);
  const Span still = measure(nullptr, 0s, seconds);
  share.orvyStopShare();

  std::printf("capture + encode %dx%d at %d a second, the whole screen panning %d times a second, %.0f Mbit/s top\n",
              Panner::kW, Panner::kH, kFps, kFps, kTopBps / 1e6);
  std::printf("  load average %s before, %s after; the X server's figures hold its painting of the pan too\n",
              load_before.c_str(), LoadAverage().c_str());
  std::printf("  ours, top layer alone:   %5.1f pictures/s  %6.2f ms CPU per picture (grab, conversion, x264), "
              "%5.2f ms in the X server, %.1f Mbit/s, %.1f of the pictures a second repeats\n",
              top.rate(0), top.cpu_per_top(), top.server_per_top(), top.mbps(0),
              double(top.units(0) - top.fresh(0)) / top.wall());
  if (ffmpeg.ok) {
    std::printf("  ffmpeg x11grab + libx264: %5.1f pictures/s  %6.2f ms CPU per picture, "
                "                            %5.2f ms in the X server\n",
                ffmpeg.fps, ffmpeg.cpu_per_frame, ffmpeg.server_per_frame);
    std::printf("  ratio ours / ffmpeg:     %6.3f (goal: at most 1.10); with the X server: %.3f\n",
                top.cpu_per_top() / ffmpeg.cpu_per_frame,
                (top.cpu_per_top() + top.server_per_top()) / (ffmpeg.cpu_per_frame + ffmpeg.server_per_frame));
  } else {
    std::printf("  ffmpeg x11grab + libx264: failed\n");
  }
  std::printf("  ours, three layers (1080p60, 540p60, 360p30): %.1f + %.1f + %.1f units/s, %6.2f ms CPU per top "
              "picture, %5.2f ms in the X server, %.1f + %.1f + %.1f Mbit/s\n",
              three.rate(0), three.rate(1), three.rate(2), three.cpu_per_top(), three.server_per_top(), three.mbps(0),
              three.mbps(1), three.mbps(2));
  std::printf("  still screen, three layers: %lld + %lld + %lld repeats in the first second, then %.2f + %.2f + %.2f "
              "a second; %.2f ms CPU a second (%.2f ms the first), %.2f ms in the X server\n",
              static_cast<long long>(first_second.units(0) - first_second.fresh(0)),
              static_cast<long long>(first_second.units(1) - first_second.fresh(1)),
              static_cast<long long>(first_second.units(2) - first_second.fresh(2)), still.rate(0), still.rate(1),
              still.rate(2), (still.to.cpu - still.from.cpu) * 1e3 / still.wall(),
              (first_second.to.cpu - first_second.from.cpu) * 1e3 / first_second.wall(),
              (still.to.server - still.from.server) * 1e3 / still.wall());
  return 0;
}

}  // namespace orvy::bench
