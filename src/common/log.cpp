#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "common/text.h"

namespace orvy {

namespace {

std::atomic<int64_t> file_limit{0};
std::mutex begin_anew_mu;  // one thread empties the file, the others see it emptied

// Lines are written without a lock (one write each), so lines of other threads may land
// between the look and the write: the file passes its limit by those at most.
void MakeRoom(int64_t most, size_t adding) {
  auto full = [&] {
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size + static_cast<int64_t>(adding) > most;
  };
  if (!full()) return;
  std::lock_guard lock(begin_anew_mu);
  // Appending writers (ours and standard output's) carry on at the new end; one writing at
  // its own offset would leave a hole of that size.
  if (full() && (::fcntl(STDERR_FILENO, F_GETFL) & O_APPEND) != 0) (void)::ftruncate(STDERR_FILENO, 0);
}

}  // namespace

void SetLogFileLimit(int64_t most) { file_limit.store(most); }

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t used = 0;
  std::string line(stamp, n);
  line += EscapeControls(text, kLogLineMost, &used);
  if (used < text.size()) line += Sprintf(" [%zu bytes cut]", text.size() - used);
  line.push_back('\n');
  if (int64_t most = file_limit.load(std::memory_order_relaxed); most > 0) MakeRoom(most, line.size());
  // One write per line keeps lines of concurrent threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  LogLine(text);
}

}  // namespace orvy
