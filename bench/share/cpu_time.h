// CPU time spent so far, for the cases of share_bench.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace orvy::bench {

// This process, all its threads.
inline double ProcessCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One running thread of this process.
inline double ThreadCpu(pthread_t thread) {
  clockid_t id;
  timespec t;
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The children that ended and were waited for (ffmpeg).
inline double ChildrenCpu() {
  rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  auto s = [](timeval v) { return double(v.tv_sec) + double(v.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

// A running process's CPU time (user + system, all its threads), from /proc; in clock
// ticks, so good to 10 ms.
inline double PidCpu(pid_t pid) {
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

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg has them: the
// figures are only comparable beside the load they were taken under.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace orvy::bench
