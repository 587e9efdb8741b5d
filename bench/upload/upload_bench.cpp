// upload_bench: throughput and peak memory of a large upload's two halves. Staging: the
// file through the chunk route in 524,288-byte chunks (the handler called in-process, each
// body read from the file as WebKit streams it), with dd bs=512k of the same file as the
// yardstick. Sending: PostFiles to the fake service, with curl -T of the same file.
//   upload_bench [--mib N] [--rounds R] [--curl PATH]
// Each round runs the yardstick, then ours; the best round of each is printed, and the ratio
// of their throughputs. Staging runs first, so the peak memory printed for it is its own.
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
#include "platform/http.h"
#include "shell/uploads/uploads.h"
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

// Runs a yardstick tool to its end, its output to /dev/null; its time and peak memory.
Run Tool(std::vector<std::string> argv) {
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return r;
}

Run Curl(const std::string& curl, const std::string& file, const std::string& url) {
  return Tool({curl, "-sS", "--fail", "-X", "POST", "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
               "-T", file, url});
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

// One chunk's body: `size` bytes of the file from `at`, read as the route asks for them.
class FileSlice final : public orvy::platform::ByteSource {
 public:
  FileSlice(int fd, uint64_t at, uint64_t size) : fd_(fd), at_(at), left_(size) {}
  orvy::Result<size_t> Read(char* buf, size_t size) override {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, left_));
    if (want == 0) return size_t{0};
    ssize_t n = pread(fd_, buf, want, static_cast<off_t>(at_));
    if (n < 0) return orvy::Error("read failed");
    at_ += static_cast<uint64_t>(n);
    left_ -= static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  uint64_t at_, left_;
};

Run Dd(const std::string& file, const std::string& out) {
  Run r = Tool({"/usr/bin/dd", "if=" + file, "of=" + out, "bs=512k"});
  std::filesystem::remove(out);
  return r;
}

Run Stage(const std::string& dir, const std::string& file, uint64_t size) {
  orvy::shell::Uploads uploads(dir, nullptr);
  Clock::time_point start = Clock::now();
  auto id = uploads.Start("1", {}, {{"large.bin", "application/octet-stream", static_cast<int64_t>(size), 0, false}}, 0);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (!id.ok() || fd < 0) {
    std::fprintf(stderr, "staging could not start\n");
    std::exit(1);
  }
  const std::string path = "/orvy/upload/" + *id + "/0";
  uint64_t at = 0;
  while (at < size) {
    orvy::platform::HttpRequest req;
    req.method = "POST";
    req.path = req.raw_path = path;
    req.raw_query = "offset=" + std::to_string(at);
    req.body = std::make_shared<FileSlice>(fd, at, std::min<uint64_t>(524288, size - at));
    uint64_t held = 0;
    int status = 0;
    orvy::platform::Responder r([&](orvy::platform::HttpResponse resp) {
      status = resp.status;
      held = std::strtoull(resp.body.c_str() + 8, nullptr, 10);
    });
    uploads.ServeHTTP(req, r);
    if (status != 200 || held <= at) {
      std::fprintf(stderr, "staging failed at %llu (status %d)\n", static_cast<unsigned long long>(at), status);
      std::exit(1);
    }
    at = held;
  }
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  uploads.Cancel(*id);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  run.peak_kib = ru.ru_maxrss;
  return run;
}

}  // namespace

// A yardstick tool's run beside ours on the same bytes, and the ratio of their rates.
void PrintPair(const std::string& title, uint64_t size, std::pair<const char*, Run> theirs,
               std::pair<const char*, Run> ours, const char* ratio) {
  std::printf("%s\n", title.c_str());
  double rates[2];
  int i = 0;
  for (const auto& [name, run] : {theirs, ours}) {
    rates[i++] = MiB(static_cast<double>(size)) / run.seconds;
    std::printf("  %s %7.3f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", name, run.seconds, rates[i - 1],
                run.peak_kib / 1024.0);
  }
  std::printf("  ratio %s: %.2f\n", ratio, rates[1] / rates[0]);
}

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

  std::string stage_dir = file + ".staged";
  Run best_dd{1e18, 0}, best_stage{1e18, 0};
  for (int i = 0; i < rounds; ++i) {
    Run d = Dd(file, file + ".dd");
    Run st = Stage(stage_dir, file, size);
    best_dd.seconds = std::min(best_dd.seconds, d.seconds);
    best_stage.seconds = std::min(best_stage.seconds, st.seconds);
    best_dd.peak_kib = std::max(best_dd.peak_kib, d.peak_kib);
    best_stage.peak_kib = std::max(best_stage.peak_kib, st.peak_kib);
  }
  std::filesystem::remove_all(stage_dir);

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

  PrintPair("staging of " + std::to_string(mib) + " MiB through the chunk route in 524,288-byte chunks (best of " +
                std::to_string(rounds) + ")",
            size, {"dd bs=512k", best_dd}, {"chunks    ", best_stage}, "chunks / dd");
  PrintPair("upload of " + std::to_string(mib) + " MiB to the fake service on 127.0.0.1 (best of " +
                std::to_string(rounds) + ")",
            size, {"curl -T   ", best_curl}, {"PostFiles ", best_ours}, "PostFiles / curl -T");
  return 0;
}
