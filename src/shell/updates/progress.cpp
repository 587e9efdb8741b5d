/*
 * Counts the bytes of a copy and limits how often the running total reaches the callback.
 */
#include "shell/updates/progress.h"

#include <chrono>

namespace orvy::shell {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProgressCounter::ProgressCounter(int64_t total, Report report, Clock now)
    : total_(total), report_(std::move(report)), now_(now ? std::move(now) : SteadyNowNs) {}

void ProgressCounter::Add(int64_t n) {
  received_ += n;
  if (!report_) return;
  int64_t now = now_();
  // The flag lets the first call through whatever the clock reads; bytes of a skipped report stay
  // counted for the next.
  if (reported_ && now - last_ <= kQuietNs) return;
  reported_ = true;
  last_ = now;
  report_(received_, total_);
}

void ProgressCounter::Done() {
  if (report_) report_(received_, total_);
}

}  // namespace orvy::shell
