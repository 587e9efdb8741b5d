#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <string>

#include "common/text.h"

namespace orvy {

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
