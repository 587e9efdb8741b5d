// upload_bench: throughput and peak memory of a large PostFiles upload, with curl -T of
// the same file to the same fake service as the yardstick.
//   upload_bench [--mib N] [--rounds R] [--curl PATH]
// Each round runs curl, then PostFiles; the best round of each is printed, and the ratio
// of their throughputs (PostFiles / curl).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_test_access.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kRoute = "/api/v1/channels/1/messages";

double MiB(double bytes) { return bytes / (1 << 20); }

// The fake service in a child process: prints its port into `port_fd`, serves until
// `stop_fd` reaches its end.
pid_t StartService(uint16_t* port) {
  int port_pipe[2], stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    orvy::fake::FakeService svc;
    svc.RouteCountBody("*", kRoute, [](const orvy::fake::Request& r) {
      return orvy::fake::Json(200, "{\"bytes\":" + std::to_string(r.body_size) + "}");
    });
    uint16_t p = svc.port();
    if (write(port_pipe[1], &p, sizeof p) != sizeof p) _exit(1);
    char c;
    while (read(stop_pipe[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  if (read(port_pipe[0], port, sizeof *port) != sizeof *port) std::exit(1);
  close(port_pipe[0]);
  // stop_pipe[1] stays open in this process; it closes when the process ends.
  return pid;
}

void MakeFile(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("create");
    std::exit(1);
  }
  std::vector<uint64_t> block((4 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      std::perror("write");
      std::exit(1);
    }
    done += n;
  }
  close(fd);
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

Run Curl(const std::string& curl, const std::string& file, const std::string& url) {
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(curl.c_str(), curl.c_str(), "-sS", "--fail", "-X", "POST", "-H", "Expect:", "-H",
          "Content-Type: application/octet-stream", "-T", file.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    std::exit(1);
  }
  return r;
}

Run PostFiles(orvy::core::Core& core, const std::string& file, uint64_t size) {
  uint64_t progressed = 0;
  Clock::time_point start = Clock::now();
  auto r = core.PostFiles(nullptr, kRoute, {{"content", "a large file"}},
                          {{"files", "large.bin", "application/octet-stream", file}},
                          [&](std::string_view bytes) { progressed += bytes.size(); });
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.ok() || progressed != size) {
    std::fprintf(stderr, "PostFiles failed: %s\n", r.ok() ? "short progress" : r.error().text().c_str());
    std::exit(1);
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  run.peak_kib = ru.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int rounds = 2;
  std::string curl = "/usr/bin/curl";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--curl" && i + 1 < argc) {
      curl = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--mib N] [--rounds R] [--curl PATH]\n", argv[0]);
      return 2;
    }
  }
  uint16_t port = 0;
  pid_t service = StartService(&port);  // before any thread starts here
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::string file = (std::filesystem::temp_directory_path() / ("orvy-upload-bench-" + std::to_string(getpid())))
                         .string();
  uint64_t size = mib << 20;
  MakeFile(file, size);

  orvy::core::Core core({});
  orvy::core::CoreTestAccess::SetSession(core, base, "bench");
  Run best_curl{1e18, 0}, best_ours{1e18, 0};
  for (int i = 0; i < rounds; ++i) {
    Run c = Curl(curl, file, base + kRoute);
    Run o = PostFiles(core, file, size);
    if (c.seconds < best_curl.seconds) best_curl.seconds = c.seconds;
    if (o.seconds < best_ours.seconds) best_ours.seconds = o.seconds;
    best_curl.peak_kib = std::max(best_curl.peak_kib, c.peak_kib);
    best_ours.peak_kib = std::max(best_ours.peak_kib, o.peak_kib);
  }
  std::filesystem::remove(file);
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);

  double curl_rate = MiB(static_cast<double>(size)) / best_curl.seconds;
  double ours_rate = MiB(static_cast<double>(size)) / best_ours.seconds;
  std::printf("upload of %llu MiB to the fake service on 127.0.0.1 (best of %d)\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("  curl -T    %7.3f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", best_curl.seconds, curl_rate,
              best_curl.peak_kib / 1024.0);
  std::printf("  PostFiles  %7.3f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", best_ours.seconds, ours_rate,
              best_ours.peak_kib / 1024.0);
  std::printf("  ratio PostFiles / curl -T: %.2f\n", ours_rate / curl_rate);
  return 0;
}
