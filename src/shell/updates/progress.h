// A byte counter that a copy writes into beside its real destination. It tells its owner how
// many of the expected bytes have passed: at the first write, then at most every 100 ms,
// and once more when the owner calls Done after the last write.
//
// A counter belongs to one writer at a time and holds no lock; its callback runs on the
// writing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace orvy::shell {

// Nanoseconds on the steady clock: the clock of the shell's spans (progress, idle uploads,
// kept voice notes).
int64_t SteadyNowNs();

class ProgressCounter {
 public:
  using Report = std::function<void(int64_t received, int64_t total)>;
  // Nanoseconds on a steady clock.
  using Clock = std::function<int64_t()>;

  // A missing report only counts; a missing clock is the steady clock.
  ProgressCounter(int64_t total, Report report, Clock now = nullptr);

  // Counts the bytes; never fails.
  void Write(std::string_view bytes) { Add(static_cast<int64_t>(bytes.size())); }
  void Add(int64_t n);
  // Reports the current counts once more.
  void Done();

  int64_t received() const { return received_; }
  int64_t total() const { return total_; }

 private:
  // Strictly more than this since the last report: 100 ms exactly is enough.
  static constexpr int64_t kQuietNs = 99'999'999;

  int64_t received_ = 0;
  int64_t total_;
  Report report_;
  Clock now_;
  bool reported_ = false;
  int64_t last_ = 0;
};

}  // namespace orvy::shell
