#include "round_report.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ORVY_BENCH_DUMP(what) CALLGRIND_DUMP_STATS_AT(what)
#else
#define ORVY_BENCH_DUMP(what)
#endif

#include "common/startup_marks.h"

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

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

// The CPU time each thread of this process has used so far, in ms, and how many threads
// there are, by thread name.
std::map<std::string, Threads> ThreadCpu() {
  std::map<std::string, Threads> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11) utime = std::atoll(field.c_str());
      if (i == 12) stime = std::atoll(field.c_str());
    }
    Threads& t = out[stat.substr(open + 1, close - open - 1)];
    t.cpu_ms += static_cast<double>(utime + stime) * 1000.0 / tick;
    ++t.count;
  }
  return out;
}

// The process's open descriptors by kind: "socket" (the buses, the display, the sound
// server, the web view's processes), "file", "pipe", "anon" (event and timer descriptors).
std::map<std::string, int> OpenFds() {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec) continue;
    if (target.rfind("socket:", 0) == 0) {
      ++out["socket"];
    } else if (target.rfind("pipe:", 0) == 0) {
      ++out["pipe"];
    } else if (target.rfind("anon_inode:", 0) == 0) {
      ++out["anon"];
    } else {
      ++out["file"];
    }
  }
  return out;
}

// This process's resident memory by kind of mapping, in KiB, from /proc/self/smaps: "code"
// (this program's own file: its code, read-only data and relocations), "libraries",
// "stacks" (threads' stacks: anonymous mappings of the default stack size), "shared"
// (shared mappings: the drawing buffers the display server and the web view's processes
// share), "anonymous" (the heap, the allocator's arenas and large blocks) and "files" (the
// rest: fonts, caches, locales).
std::map<std::string, int64_t> ResidentByKind() {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  std::ifstream in("/proc/self/smaps");
  std::string line, kind;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) >= 3 &&
        line.find(':') > line.find(' ')) {
      const std::string path = path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : "";
      if (perms[3] == 's') {
        kind = "shared";
      } else if (!self.empty() && path == self) {
        kind = "code";
      } else if (path.find(".so") != std::string::npos) {
        kind = "libraries";
      } else if (path.empty() || path[0] == '[') {
        kind = stack > 0 && end - start == stack ? "stacks" : "anonymous";
      } else {
        kind = "files";
      }
    } else if (line.rfind("Rss:", 0) == 0) {
      out[kind] += std::atoll(line.c_str() + 4);
    }
  }
  return out;
}

}  // namespace

void FirstCall::Take() {
  if (taken.exchange(true)) return;
  at_ns = MonotonicNs();
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  cpu_ms = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
  threads = ThreadCpu();
  fds = OpenFds();
  // A round run under callgrind writes the counts up to here to a file of their own.
  ORVY_BENCH_DUMP("the first bridge call");
}

void Report(int64_t exec_ns, const FirstCall& first) {
  std::vector<pid_t> tree;
  Tree(getpid(), tree);
  int64_t total = 0;
  for (pid_t p : tree) total += MemKiB(p, "Pss:");
  std::printf("%.1f %lld %lld %lld %.1f\n", static_cast<double>(first.at_ns - exec_ns) / 1e6,
              static_cast<long long>(MemKiB(getpid(), "Rss:")), static_cast<long long>(MemKiB(getpid(), "Pss:")),
              static_cast<long long>(total), first.cpu_ms);
  for (const auto& m : orvy::StartupMarks()) {
    std::printf("mark %.3f %lld %s\n", static_cast<double>(m.at_ns - exec_ns) / 1e6, static_cast<long long>(m.rss_kib),
                m.step.c_str());
  }
  for (const auto& [name, t] : first.threads) std::printf("cpu %.1f %d %s\n", t.cpu_ms, t.count, name.c_str());
  for (const auto& [kind, n] : first.fds) std::printf("fd %d %s\n", n, kind.c_str());
  for (const auto& [kind, kib] : ResidentByKind()) std::printf("mem %lld %s\n", static_cast<long long>(kib), kind.c_str());
  std::fflush(stdout);
}
