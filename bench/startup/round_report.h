// What one round of the start-up benchmark measures in its own process (the client's round
// and the bare web view's alike): the moment of the page's first call with the CPU, threads
// and descriptors the process had used or opened by then, and once the page has drawn, the
// resident memory, printed for the driver to read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

int64_t MonotonicNs();

struct Threads {
  double cpu_ms = 0;
  int count = 0;
};

// The page's first call (or message). Any thread; the first Take counts.
struct FirstCall {
  std::atomic<bool> taken{false};
  int64_t at_ns = 0;
  double cpu_ms = 0;                       // the whole process's, user and system
  std::map<std::string, Threads> threads;  // by thread name
  std::map<std::string, int> fds;          // "socket", "file", "pipe", "anon"

  void Take();
};

// Prints "first_call_ms rss_kib pss_kib pss_total_kib cpu_ms" for this process and its
// children, then the start-up marks ("mark MS RSS_KIB STEP"), the threads' CPU by the first call
// ("cpu MS COUNT NAME"), the descriptors open then ("fd COUNT KIND") and the resident
// memory by kind of mapping ("mem KIB KIND").
void Report(int64_t exec_ns, const FirstCall& first);
