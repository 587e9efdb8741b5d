// CPU time spent so far, for the cases of share_bench.
#pragma once

#include <sys/resource.h>

#include <ctime>

namespace orvy::bench {

// This process, all its threads.
inline double ProcessCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The children that ended and were waited for (ffmpeg).
inline double ChildrenCpu() {
  rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  auto s = [](timeval v) { return double(v.tv_sec) + double(v.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

}  // namespace orvy::bench
