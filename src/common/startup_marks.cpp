/*
 * Keeps a bounded, mutex-guarded list of timed steps with the memory in use at each. MarkStartup
 * appends until the list is full, then sets an atomic flag that makes later calls return at once.
 */
#include "common/startup_marks.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace orvy {

namespace {

// Built on first use, so a mark made during static initialisation finds it ready.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::vector<StartupMark>& Marks() {
  static std::vector<StartupMark> marks;
  return marks;
}

std::atomic<bool> full{false};

// From /proc/self/statm: its second field is the resident size in pages.
int64_t ResidentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long long size = 0, resident = 0;
  int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  // With 4096-byte pages, 2500 resident pages give 2500 * 4 = 10000 KiB.
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

}  // namespace

void MarkStartup(std::string_view step) {
  if (full.load()) return;
  const int64_t rss = ResidentKiB();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  std::lock_guard lock(Mu());
  // Checked again under the lock, as other threads may have taken the last places since the flag
  // was read.
  if (Marks().size() >= kStartupMarksMost) return;
  Marks().push_back({std::string(step), now, rss});
  if (Marks().size() == kStartupMarksMost) full.store(true);
}

bool MarkingStartup() { return !full.load(); }

std::vector<StartupMark> StartupMarks() {
  std::lock_guard lock(Mu());
  return Marks();
}

}  // namespace orvy
