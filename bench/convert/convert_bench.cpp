// convert_bench [SECONDS]: makes a 1080p HEVC + AAC fixture with ffmpeg (10 s unless told),
// converts it with Convert, then with `ffmpeg -c:v libx264 -preset faster -b:v <plan> -c:a aac`
// (both on libavcodec's automatic thread counts), and prints each one's time and peak resident
// memory. Each conversion runs in a child process of its own, so each peak is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/videoconv/convert.h"
#include "internal/videoconv/libav_source.h"

using namespace orvy;
using namespace orvy::videoconv;

namespace {

struct Run {
  double seconds = 0;
  double cpu = 0;  // user and system, of the child and what it waited for
  long peak_kib = 0;
  int status = -1;
};

// Runs fn in a child; its exit code, wall time and peak memory.
template <class Fn>
Run InChild(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage use {};
  wait4(pid, &status, 0, &use);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = use.ru_maxrss;
  r.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int Shell(const std::string& command) { return std::system(command.c_str()) == 0 ? 0 : 1; }

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("orvy-convert-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "hevc_aac_1080p.mp4").string();
  std::string ours = (dir / "ours.mp4").string();
  std::string theirs = (dir / "ffmpeg.mp4").string();
  std::printf("making a %d s 1080p HEVC + AAC fixture...\n", seconds);
  std::fflush(stdout);
  if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" +
            std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
            std::to_string(seconds) + " -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 " +
            "-c:a aac -ac 2 " + src) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the fixture\n");
    return 1;
  }
  auto source = OpenLibavSource(src, CancelSignal::Make());
  if (!source.ok()) {
    std::fprintf(stderr, "%s\n", source.error().text().c_str());
    return 1;
  }
  Plan plan = MakePlan((*source)->Info(), static_cast<int64_t>(fs::file_size(src)));
  (*source)->Close();

  std::printf("plan: %dx%d at %d fps, %lld bit/s\n", plan.width, plan.height, plan.fps,
              static_cast<long long>(plan.video_bitrate));
  auto print = [](const char* who, const Run& r) {
    std::printf("%-8s %.2f s, cpu %.2f s, peak %ld KiB%s\n", who, r.seconds, r.cpu, r.peak_kib,
                r.status == 0 ? "" : " (FAILED)");
    std::fflush(stdout);
  };
  // In turns, so that a change of the machine's load falls on both.
  double ours_best = 1e9, theirs_best = 1e9;
  bool ok = true;
  for (int round = 0; round < 2; ++round) {
    Run b = InChild([&] {
      return Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + src + " -c:v libx264 -preset faster -b:v " +
                   std::to_string(plan.video_bitrate) + " -c:a aac " + theirs);
    });
    print("ffmpeg:", b);
    Run a = InChild([&] {
      Status s = Convert(CancelSignal::Make(), src, ours, nullptr);
      if (!s.ok()) std::fprintf(stderr, "Convert: %s\n", s.error().text().c_str());
      return s.ok() ? 0 : 1;
    });
    print("Convert:", a);
    ok = ok && a.status == 0 && b.status == 0;
    ours_best = std::min(ours_best, a.seconds);
    theirs_best = std::min(theirs_best, b.seconds);
  }
  if (ok) std::printf("best of 2, Convert / ffmpeg: %.2f\n", ours_best / theirs_best);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
