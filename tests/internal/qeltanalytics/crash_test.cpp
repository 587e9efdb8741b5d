// Crash capture: the tool dies in each way as a child process, of its own signal, leaving
// a crash text that the parser reads back with the tool's own function among the
// application's frames; a disarmed tool leaves the file empty; arming and disarming put
// the handlers back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "internal/qeltanalytics/crash.h"
#include "internal/qeltanalytics/crash_child.h"
#include "internal/qeltanalytics/frames.h"

namespace orvy::qeltanalytics {
namespace {

namespace fs = std::filesystem;

// Each crash case runs the tool in a child process against a fresh directory, decodes the wait
// status and then reads crash.txt back from disk. The last two tests arm and disarm in the test
// process itself and compare snapshots of its handlers taken before and after. Signal and
// terminate handlers belong to the whole process, so those tests have to leave them as found, or
// later tests would run with changed ones.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "qelt-crash-XXXXXX";
    // mkdtemp rewrites the six X in place, so it gets the string's own buffer. When it fails the
    // path stays empty: the destructor then removes nothing, and the table test stops before it
    // runs the tool.
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int RunTool(const std::vector<std::string>& args) { return testing::RunCrashTool(args); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* message;   // the crash text's first line starts so
  const char* function;  // the tool's own function among the in-app frames
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

class CrashTable : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTable, DiesOfItsSignalAndLeavesAReadableText) {
  const CrashCase& c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int status = RunTool({"crash", c.mode, dir.path()});
  // An ordinary exit fails here too, including the 127 the child returns when execv cannot start
  // the tool.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  std::string path = dir.path() + "/crash.txt";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(path);
  CrashText parsed = ParseCrash(text);
  // rfind with position 0 matches at the start only, so this is a prefix test. The overflow and
  // fpe messages stop at "0x" because the address after it is not fixed.
  EXPECT_EQ(parsed.message.rfind(c.message, 0), 0u) << text;
  // One text only: the abort after an uncaught exception adds none.
  EXPECT_EQ(text.find("fatal signal", 1), std::string::npos) << text;
  ASSERT_FALSE(parsed.frames.empty()) << text;
  bool found = false;
  for (const Frame& f : parsed.frames) {
    // The function may stand anywhere in the stack: after abort() the C library's own frames come
    // before it.
    if (f.in_app && f.function.find(c.function) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << text;
  // The handler's own frames never lead the stack of a fault.
  EXPECT_EQ(parsed.frames.front().function.find("qeltanalytics::crash"), std::string::npos) << text;
}

// The throw case expects SIGABRT, since terminate ends in an abort, but its text must start with
// "terminate:". The mode doubles as the test's name suffix, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, CrashTable,
    ::testing::Values(
        CrashCase{"segv", SIGSEGV, "fatal signal 11 (SIGSEGV) at 0x0", "orvy::crashdriver::CrashSegv()"},
        CrashCase{"abort", SIGABRT, "fatal signal 6 (SIGABRT)", "orvy::crashdriver::CrashAbort()"},
        CrashCase{"throw", SIGABRT, "terminate: std::runtime_error: the driver's own failure",
                  "orvy::crashdriver::CrashThrow()"},
        CrashCase{"overflow", SIGSEGV, "fatal signal 11 (SIGSEGV) at 0x", "orvy::crashdriver::CrashOverflow(int)"},
        CrashCase{"fpe", SIGFPE, "fatal signal 8 (SIGFPE) at 0x", "orvy::crashdriver::CrashFpe()"}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST(CrashCapture, DisarmedLeavesTheFileEmpty) {
  for (const char* mode : {"segv", "throw"}) {
    TempDir dir;
    int status = RunTool({"crash", mode, dir.path(), "--disarm"});
    ASSERT_TRUE(WIFSIGNALED(status)) << mode;
    // The std::string makes this compare characters; two const char* would compare addresses.
    EXPECT_EQ(WTERMSIG(status), mode == std::string("segv") ? SIGSEGV : SIGABRT) << mode;
    // ReadFile also returns "" for a file that cannot be opened, so existence is checked on its
    // own.
    EXPECT_TRUE(fs::exists(dir.path() + "/crash.txt")) << mode;
    EXPECT_EQ(ReadFile(dir.path() + "/crash.txt"), "") << mode;
  }
}

const int kCaught[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Passing a null new action makes sigaction report the current handler without changing it. A
// signal left out of kCaught would escape the before and after comparison.
std::vector<void*> Handlers() {
  std::vector<void*> out;
  for (int s : kCaught) {
    struct sigaction now {};
    sigaction(s, nullptr, &now);
    out.push_back(reinterpret_cast<void*>(now.sa_sigaction));
  }
  return out;
}

// Installed for SIGTRAP so that one old handler is not the default: a Disarm that merely reset
// signals to SIG_DFL would fail the comparison.
void Previous(int) {}

TEST(CrashCapture, ArmTwiceThenDisarmPutsTheOldHandlersBack) {
  TempDir dir;
  struct sigaction mine {};
  mine.sa_handler = &Previous;
  struct sigaction saved {};
  sigaction(SIGTRAP, &mine, &saved);
  std::vector<void*> before = Handlers();
  std::terminate_handler old_terminate = std::get_terminate();
  stack_t old_alt{};
  sigaltstack(nullptr, &old_alt);

  std::string first = dir.path() + "/first.txt", second = dir.path() + "/second.txt";
  ASSERT_TRUE(crash::Arm(first).ok());
  // Arming again without disarming must not record the first Arm's handlers as the old ones, or
  // Disarm would put those back.
  ASSERT_TRUE(crash::Arm(second).ok());
  EXPECT_NE(Handlers(), before);
  EXPECT_NE(std::get_terminate(), old_terminate);
  stack_t alt{};
  sigaltstack(nullptr, &alt);
  // A handler for stack overflow needs an alternate stack, because the normal one has no room left
  // to run it.
  EXPECT_FALSE(alt.ss_flags & SS_DISABLE);
  crash::Disarm();
  crash::Disarm();

  EXPECT_EQ(Handlers(), before);
  EXPECT_EQ(std::get_terminate(), old_terminate);
  sigaltstack(nullptr, &alt);
  EXPECT_EQ(alt.ss_sp, old_alt.ss_sp);
  EXPECT_EQ(alt.ss_flags, old_alt.ss_flags);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  sigaction(SIGTRAP, &saved, nullptr);
}

TEST(CrashCapture, ArmingAnUnwritablePathIsAnErrorAndInstallsNothing) {
  std::vector<void*> before = Handlers();
  // The parent folder does not exist, so the file cannot be created whatever rights the test runs
  // with.
  auto armed = crash::Arm("/nonexistent-folder/crash.txt");
  ASSERT_FALSE(armed.ok());
  EXPECT_NE(armed.error().text().find("/nonexistent-folder/crash.txt"), std::string::npos);
  EXPECT_EQ(Handlers(), before);
  crash::Disarm();
}

}  // namespace
}  // namespace orvy::qeltanalytics
