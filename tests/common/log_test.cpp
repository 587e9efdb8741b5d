// The logger: outside text inside a line never makes a second line, nor a huge one.
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvy {
namespace {

// Every line the logger writes while `run` runs, without the time stamp.
std::vector<std::string> Logged(const std::function<void()>& run) {
  std::string path = ::testing::TempDir() + "log-XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  run();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() >= 20 ? line.substr(20) : "?" + line);
  unlink(path.c_str());
  return lines;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Log, OutsideTextStaysOneBoundedLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"update: the server says 1.2.3 is out", "update: the server says 1.2.3 is out"},
      {"ends in a line break\n", "ends in a line break"},
      {"update: 1.0\n2026/01/01 00:00:00 session: signed out", R"(update: 1.0\n2026/01/01 00:00:00 session: signed out)"},
      {"cr\rbell\a esc\x1b[31m tab\tquote\"back\\slash", R"(cr\rbell\a esc\x1b[31m tab)" "\t" R"(quote"back\slash)"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 bad\xff caf\xc3\xa9", "nel\\u0085 ls\\u2028 bad\\xff caf\xc3\xa9"},
      {std::string(kLogLineMost, 'v') + std::string(4 << 20, 'w'),
       std::string(kLogLineMost, 'v') + " [4194304 bytes cut]"},
      {std::string(kLogLineMost - 1, 'v') + "\xc3\xa9", std::string(kLogLineMost - 1, 'v') + " [2 bytes cut]"},
      // The bound holds for the escaped text: each control or stray byte is written as four.
      {std::string(9000, '\x01'), Repeat("\\x01", kLogLineMost / 4) + " [6952 bytes cut]"},
      {std::string(8000, '\x80'), Repeat("\\x80", kLogLineMost / 4) + " [5952 bytes cut]"},
      // An escape that would not fit whole is left out whole.
      {std::string(kLogLineMost - 2, 'v') + "\x1b", std::string(kLogLineMost - 2, 'v') + " [1 bytes cut]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::vector<std::string> lines = Logged([&] { Logf("%s", c.text.c_str()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
}

// With a limit, a line that would take the file past it begins the file anew: the file never
// holds more, and what it holds begins with a whole line.
TEST(Log, TheFileKeepsWithinItsLimitWhileRunning) {
  constexpr int64_t kMost = 4096;
  std::string path = ::testing::TempDir() + "log-limit-XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  SetLogFileLimit(kMost);
  off_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    Logf("update: the server says %04d%s is out", i, std::string(80, 'x').c_str());
    struct stat st {};
    fstat(fd, &st);
    largest = std::max(largest, st.st_size);
  }
  SetLogFileLimit(0);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  unlink(path.c_str());
  EXPECT_LE(largest, kMost);
  EXPECT_GT(largest, kMost - 200) << "begun anew only when full";
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find(" update: the server says "), 19u) << text.substr(0, 80);
  EXPECT_NE(text.find("says 0199x"), std::string::npos);
}

}  // namespace
}  // namespace orvy
