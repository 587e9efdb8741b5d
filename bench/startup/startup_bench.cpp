// How fast the program comes up: the time from exec to the page's first bridge call, and
// the resident memory once the page has booted (the program and the web view's processes
// together). Each round is a fresh process: this driver execs itself with --round, which
// runs the shell as the program does (its own page, a throw-away settings folder) and
// reports. Beside each client round runs a bare web view in a window (--bare): the floor
// that the toolkit sets on this machine at this moment, so a loaded machine shows as such.
// Needs a display and a session bus:
//   dbus-run-session -- xvfb-run -a build/bench/startup/startup_bench [rounds, default 7]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_webview.h"
#include "shell/startup.h"

extern char** environ;

namespace {

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One field of /proc/<pid>/smaps_rollup in KiB ("Rss:", "Pss:"); 0 when the process is gone.
// Resident memory counts every shared library page a process touched; the proportional
// share splits shared pages between their users, so the web view's processes add up.
int64_t MemKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return 0;
}

// The process and every descendant (the web view runs the page in processes of its own).
void Tree(pid_t pid, std::vector<pid_t>& out) {
  out.push_back(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) Tree(child, out);
  }
}

// Prints "first_call_ms rss_kib pss_kib pss_total_kib" for this process and its children.
void Report(int64_t exec_ns, int64_t first_call_ns) {
  std::vector<pid_t> tree;
  Tree(getpid(), tree);
  int64_t total = 0;
  for (pid_t p : tree) total += MemKiB(p, "Pss:");
  std::printf("%.1f %lld %lld %lld\n", (first_call_ns - exec_ns) / 1e6, static_cast<long long>(MemKiB(getpid(), "Rss:")),
              static_cast<long long>(MemKiB(getpid(), "Pss:")), static_cast<long long>(total));
  std::fflush(stdout);
}

// The bare web view's round, in this fresh process.
int BareRound(int64_t exec_ns) {
  return RunBareWebView([exec_ns](std::function<void()> quit) {
    int64_t first = MonotonicNs();
    // As in the client's round: the page draws for a while before measuring.
    std::thread([exec_ns, first, quit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Report(exec_ns, first);
      quit();
    }).detach();
  });
}

// One round of the client, in this fresh process.
int Round(int64_t exec_ns, const std::string& config_dir) {
  std::atomic<int64_t> first_call{0};
  std::atomic<bool> reported{false};
  orvy::platform::Desktop* desktop = nullptr;
  std::string id = "se.quillmoor.orvy.bench" + std::to_string(getpid());
  char* argv[] = {const_cast<char*>("startup_bench"), nullptr};
  orvy::platform::InstanceClaim claim = orvy::platform::ClaimInstance(id, 1, argv);

  orvy::shell::Launch launch;
  launch.instance = claim.instance;
  std::string config = config_dir;
  launch.getenv = [config](const char* name) -> const char* {
    if (std::string(name) == "ORVY_CONFIG_DIR") return config.c_str();
    if (std::string(name) == "HOME") return nullptr;  // no log file: the report goes to stdout
    return std::getenv(name);
  };
  launch.make_desktop = [&](std::shared_ptr<orvy::platform::Instance> instance, orvy::platform::AppOptions o) {
    auto inner = std::move(o.service);
    o.service = [&, inner](const std::string& op, const nlohmann::ordered_json& args) {
      int64_t expected = 0;
      first_call.compare_exchange_strong(expected, MonotonicNs());
      auto r = inner(op, args);
      if (op == "Boot" && !reported.exchange(true)) {
        // Let the page draw what Boot gave it before measuring.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Report(exec_ns, first_call.load());
        desktop->Quit();
      }
      return r;
    };
    auto made = orvy::platform::CreateDesktop(std::move(instance), std::move(o));
    if (made.ok()) desktop = made->get();
    return made;
  };
  return orvy::shell::RunShell(std::move(launch));
}

struct Sample {
  double ms;
  long long rss, pss, pss_total;
};

// Runs this program again with `mode` ("--round" or "--bare") and reads its report.
bool Spawn(const std::string& self, const char* mode, Sample& s) {
  std::string dir = (std::filesystem::temp_directory_path() / ("orvy-bench-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string start = std::to_string(MonotonicNs());
  std::string self_copy = self;
  char* child_argv[] = {self_copy.data(), const_cast<char*>(mode), start.data(), dir.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return false;
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  std::istringstream line(out);
  if (line >> s.ms >> s.rss >> s.pss >> s.pss_total) return true;
  std::fprintf(stderr, "%s: no report (%s)\n", mode, out.c_str());
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--round") return Round(std::atoll(argv[2]), argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--bare") return BareRound(std::atoll(argv[2]));
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<Sample> client, bare;
  for (int i = 0; i < rounds; ++i) {
    // Side by side, so that both see the machine as it is in that moment.
    Sample c{}, b{};
    if (!Spawn(self, "--round", c) || !Spawn(self, "--bare", b)) return 1;
    std::printf("round %d: client: first bridge call %.1f ms after exec, resident %.1f MiB (proportional %.1f MiB, "
                "%.1f MiB with the web view's processes); bare web view: %.1f ms, resident %.1f MiB (%.1f MiB, %.1f "
                "MiB)\n",
                i + 1, c.ms, c.rss / 1024.0, c.pss / 1024.0, c.pss_total / 1024.0, b.ms, b.rss / 1024.0,
                b.pss / 1024.0, b.pss_total / 1024.0);
    std::fflush(stdout);
    client.push_back(c);
    bare.push_back(b);
  }
  auto median = [](const std::vector<Sample>& samples, auto field) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(field(s)));
    return Median(v);
  };
  auto ms = [](const Sample& s) { return s.ms; };
  auto rss = [](const Sample& s) { return s.rss / 1024.0; };
  auto pss = [](const Sample& s) { return s.pss / 1024.0; };
  auto total = [](const Sample& s) { return s.pss_total / 1024.0; };
  std::vector<double> added_ms, added_rss;
  for (size_t i = 0; i < client.size(); ++i) {
    added_ms.push_back(client[i].ms - bare[i].ms);
    added_rss.push_back((client[i].rss - bare[i].rss) / 1024.0);
  }
  std::printf("median of %d: client: first bridge call %.1f ms (goal < 400), resident %.1f MiB (goal < 150), "
              "proportional %.1f MiB, %.1f MiB with the web view's processes\n",
              rounds, median(client, ms), median(client, rss), median(client, pss), median(client, total));
  std::printf("median of %d: bare web view: %.1f ms, resident %.1f MiB, proportional %.1f MiB, %.1f MiB with its "
              "processes\n",
              rounds, median(bare, ms), median(bare, rss), median(bare, pss), median(bare, total));
  std::printf("the program's own share (median of the differences per round): %.1f ms, %.1f MiB resident\n",
              Median(added_ms), Median(added_rss));
  return 0;
}
