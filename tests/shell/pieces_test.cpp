// The shell's pure pieces: launch mode, links, versions, folders, preferences, the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "common/log.h"
#include "core/temp_dir.h"
#include "shell/app_log.h"
#include "shell/launch.h"
#include "shell/desktop/paths.h"
#include "shell/updates/prefs.h"
#include "shell/updates/versions.h"

namespace orvy::shell {
namespace {

using orvy::testing::TempDir;

TEST(Launch, StartState) {
  struct Case {
    std::vector<std::string> args;
    // The value must be one of the three known words, in lower case and joined by "=". Unknown
    // values are passed over rather than ending the search, so "later" followed by "hidden" gives
    // "hidden"; of two good ones the first wins.
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--start=hidden"}, "hidden"},
      {{"--start=minimised"}, "minimised"},
      {{"--start=background"}, "background"},
      {{"--start=later", "--start=hidden"}, "hidden"},
      {{"--start=Hidden"}, ""},
      {{"--start=hidden", "--start=minimised"}, "hidden"},
      {{"--start", "hidden"}, ""},
      {{"--start="}, ""},
      {{"x--start=hidden"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StartState(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(Launch, SchemeLinksKeepOrderAndSkipTheRest) {
  EXPECT_EQ(SchemeLinks({"--start=hidden", "orvy://app/1", "https://x", "orvy://", "ORVY://invite/a", "orvy://invite/b"}),
            (std::vector<std::string>{"orvy://app/1", "orvy://", "orvy://invite/b"}));
}

TEST(Launch, DeepLinks) {
  using K = DeepLink::Kind;
  struct Case {
    std::string link;
    // An empty DeepLink stands for a refused link. Slashes around an app id or invite code are
    // trimmed, but "update" allows just one at the end. Ids stay text, so "0042" keeps its zeros.
    // An invite may hold single inner slashes, not double ones, and both kinds end at 64
    // characters. The row with a zero byte gives its length, 17, as the literal would otherwise
    // stop after the "a".
    DeepLink want;
  } cases[] = {
      {"orvy://update", {K::update, ""}},
      {"orvy://update/", {K::update, ""}},
      {"orvy://update//", {}},
      {"orvy://updates", {}},
      {"orvy://app/42", {K::app, "42"}},
      {"orvy://app//0042/", {K::app, "0042"}},
      {"orvy://app/42x", {}},
      {"orvy://app/", {}},
      {"orvy://app/-1", {}},
      {"orvy://app/4 2", {}},
      {"orvy://invite/abc", {K::invite, "abc"}},
      {"orvy://invite/abc/def", {K::invite, "abc/def"}},
      {"orvy://invite///abc//", {K::invite, "abc"}},
      {"orvy://invite/", {}},
      {"orvy://invite//", {}},
      // Only the service's alphabet, and not too much of it.
      {"orvy://invite/Ab-9_z", {K::invite, "Ab-9_z"}},
      {"orvy://invite/" + std::string(64, 'x'), {K::invite, std::string(64, 'x')}},
      {"orvy://invite/" + std::string(65, 'x'), {}},
      {"orvy://invite/" + std::string(131072, 'x'), {}},
      {"orvy://invite/../../etc", {}},
      {"orvy://invite/abc/../def", {}},
      {"orvy://invite/a//b", {}},
      {"orvy://invite/a.b", {}},
      {"orvy://invite/a%2Fb", {}},
      {"orvy://invite/a b", {}},
      {"orvy://invite/a?b=1", {}},
      {"orvy://invite/a#b", {}},
      {"orvy://invite/ab\x1b[2J", {}},
      {std::string("orvy://invite/a\0b", 17), {}},
      {"orvy://invite/ab\n", {}},
      {"orvy://invite/\xc3\xa9t\xc3\xa9", {}},
      {"orvy://app/" + std::string(64, '1'), {K::app, std::string(64, '1')}},
      {"orvy://app/" + std::string(65, '1'), {}},
      {"orvy://app/42\n", {}},
      {"ORVY://invite/abc", {}},
      {"orvy://Invite/abc", {}},
      {"orvy://", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeepLink(c.link), c.want) << c.link;
}

TEST(Versions, PartsAndOrder) {
  using P = std::array<int64_t, 3>;
  // One leading "v" is dropped and the text is cut at the first two dots, so the third part takes
  // all that is left. A part that is not a whole number counts as 0: "3.4", "3-beta" and, after
  // one "v" is gone, "v1". So does one too large for 64 bits. Spaces around a number do no harm.
  EXPECT_EQ(VersionParts("v1.2.3"), (P{1, 2, 3}));
  EXPECT_EQ(VersionParts("1.2.3.4"), (P{1, 2, 0}));
  EXPECT_EQ(VersionParts("1.2.3-beta"), (P{1, 2, 0}));
  EXPECT_EQ(VersionParts("1.2"), (P{1, 2, 0}));
  EXPECT_EQ(VersionParts(""), (P{0, 0, 0}));
  EXPECT_EQ(VersionParts(" 1 . 2 . 3 "), (P{1, 2, 3}));
  EXPECT_EQ(VersionParts("vv1.2.3"), (P{0, 2, 3}));
  EXPECT_EQ(VersionParts("99999999999999999999.1"), (P{0, 1, 0}));

  struct Case {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"1.9.9", "1.10.0", true}, {"1.2.3", "v1.2.3", false}, {"1.2.3", "1.2.3.4", false},
      {"0.9.6", "0.9.7", true},  {"0.9.7", "0.9.6", false},  {"", "0.0.1", true},
      {"1.2", "1.2.0", false},   {"2.0.0", "1.99.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " < " << c.b;

  // A version equal to the second argument is not worth fetching, a later one is. An empty second
  // argument does not let everything through: 0.9.6 is still turned down.
  EXPECT_TRUE(WorthFetching("0.9.7", ""));
  EXPECT_FALSE(WorthFetching("0.9.6", ""));
  EXPECT_FALSE(WorthFetching("0.9.7", "0.9.7"));
  EXPECT_TRUE(WorthFetching("0.9.8", "0.9.7"));
}

TEST(Paths, Folders) {
  struct Case {
    std::map<std::string, std::string> env;
    // ORVY_CONFIG_DIR moves the uploads and the web storage but never the log, and set to an empty
    // text it counts as unset. Where neither it, HOME nor the matching XDG folder is given, the
    // path is empty.
    std::string log, uploads, web;
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/state/Orvy/Orvy.log", "/h/.cache/Orvy/uploads", "/h/.local/share/Orvy/webview"},
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
       "/s/Orvy/Orvy.log", "/c/Orvy/uploads", "/d/Orvy/webview"},
      // Relative XDG folders are ignored.
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "rel"}, {"XDG_CACHE_HOME", "rel"}},
       "/h/.local/state/Orvy/Orvy.log", "/h/.cache/Orvy/uploads", "/h/.local/share/Orvy/webview"},
      {{{"HOME", "/h"}, {"ORVY_CONFIG_DIR", "/cfg"}}, "/h/.local/state/Orvy/Orvy.log", "/cfg/uploads", "/cfg/webview"},
      {{{"HOME", "/h"}, {"ORVY_CONFIG_DIR", ""}}, "/h/.local/state/Orvy/Orvy.log", "/h/.cache/Orvy/uploads",
       "/h/.local/share/Orvy/webview"},
      {{}, "", "", ""},
      {{{"ORVY_CONFIG_DIR", "/cfg"}, {"XDG_STATE_HOME", "/s"}}, "/s/Orvy/Orvy.log", "/cfg/uploads", "/cfg/webview"},
  };
  for (const auto& c : cases) {
    // The returned pointer belongs to the row's map, so it stays valid while the three paths are
    // worked out.
    Getenv env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(LogPath(env), c.log);
    EXPECT_EQ(UploadsDir(env), c.uploads);
    EXPECT_EQ(WebStorageDir(env), c.web);
  }
}

// The log redirection changes the process's standard streams: it runs in a child. What
// the child's assertions found comes back through a pipe (its own output may be the log
// file by then): "" when it passed, else each failure, or how the child ended.
std::string InChild(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  // The child inherits a copy of the test's result, including failures from before the fork.
  // Counting from here reports only what `fn` adds.
  const int before = result->total_part_count();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    fn();
    // _exit does not flush stdio buffers, so without this the text `fn` printed would never reach
    // the log file.
    std::fflush(nullptr);
    std::string failures;
    for (int i = before; i < result->total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result->GetTestPartResult(i);
      if (!part.failed()) continue;
      failures += std::string(part.file_name() ? part.file_name() : "?") + ":" + std::to_string(part.line_number()) +
                  ": " + part.message() + "\n";
    }
    // write may take only part of the text, so it goes on from where the last call stopped.
    for (size_t done = 0; done < failures.size();) {
      ssize_t n = write(fds[1], failures.data() + done, failures.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Ends the child on the spot: returning would let it run the rest of the tests a second time,
    // beside the parent.
    _exit(failures.empty() ? 0 : 1);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the pipe.
  close(fds[1]);
  std::string failures;
  char buf[4096];
  // Reads to the end before waiting. The other way round, a child with more failures than the pipe
  // holds would block in write while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // If fork failed, no one holds the write end any more, so the loop above ends at once and this
  // line reports it.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
  // Failure texts come first because the child also exits with 1 then, which would say less.
  if (!failures.empty()) return failures;
  if (WIFSIGNALED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "the child exited with " + std::to_string(WEXITSTATUS(status));
  return "";
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AppLog, RedirectsBothStreamsAndAppends) {
  TempDir dir;
  // Neither "state" nor "Orvy" exists yet, so the setup has to make both folders.
  std::string path = (dir.path() / "state" / "Orvy" / "Orvy.log").string();
  ASSERT_EQ(InChild([&] {
              ASSERT_TRUE(SetupAppLog(path).ok());
              std::printf("to stdout\n");
              LogLine("to the logger");
            }),
            "");
  ASSERT_EQ(InChild([&] { (void)SetupAppLog(path); std::fprintf(stderr, "second run\n"); }), "");
  std::string log = ReadFile(path);
  // Looked for anywhere in the file: the two streams are buffered differently, so their order
  // within the first run is not fixed.
  EXPECT_NE(log.find("to stdout\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" to the logger\n"), std::string::npos) << log;
  EXPECT_LT(log.find("to the logger"), log.find("second run\n")) << "the second run appends";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AppLog, BegunAnewOnlyOverTheLimit) {
  TempDir dir;
  // A file of exactly kLogLimit bytes is kept and one a single byte larger is begun anew. The line
  // "new" with its newline adds 4 bytes, so the sizes afterwards are kLogLimit + 4 and 4.
  for (auto [size, kept] : {std::pair{kLogLimit, true}, std::pair{kLogLimit + 1, false}}) {
    std::string path = (dir.path() / ("log-" + std::to_string(size))).string();
    {
      std::ofstream out(path, std::ios::binary);
      out << std::string(static_cast<size_t>(size), 'x');
    }
    ASSERT_EQ(InChild([&] { (void)SetupAppLog(path); std::printf("new\n"); }), "");
    std::string log = ReadFile(path);
    EXPECT_EQ(log.size(), kept ? static_cast<size_t>(size) + 4 : 4u) << size;
  }
}

// While the program runs, the logger keeps the file within the same limit: a line that
// would pass it begins the file anew, and standard output goes on into the new file.
TEST(AppLog, BegunAnewWhileRunningWhenALineWouldPassTheLimit) {
  TempDir dir;
  std::string path = (dir.path() / "Orvy.log").string();
  {
    std::ofstream out(path, std::ios::binary);
    // Leaves room for 100 bytes. A logged line has 19 characters before the space and its text, so
    // the first takes 45 bytes with its newline and fits. The second needs 129 and does not.
    out << std::string(static_cast<size_t>(kLogLimit) - 100, 'x');
  }
  ASSERT_EQ(InChild([&] {
              (void)SetupAppLog(path);
              LogLine("update: a line that fits");
              LogLine("update: " + std::string(100, 'y'));
              std::printf("then standard output\n");
            }),
            "");
  std::string log = ReadFile(path);
  EXPECT_EQ(log.find('x'), std::string::npos) << log.size();
  EXPECT_EQ(log.find("a line that fits"), std::string::npos);
  // The long line opens the new file, so its text is found right behind the 19 characters in
  // front. Both the filling and the line that fitted are gone.
  EXPECT_EQ(log.find(" update: yyy"), 19u) << log.substr(0, 80);
  EXPECT_NE(log.find("yyy\nthen standard output\n"), std::string::npos) << log.substr(0, 200);
}

TEST(AppLog, AFolderThatCannotBeMadeLeavesTheStreamsAlone) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // "file" is a regular file, so no folder can be made below it.
  std::string path = (dir.path() / "file" / "Orvy" / "Orvy.log").string();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(InChild([&] {
              // The child's standard output goes to the pipe before the setup runs. Had the failed
              // setup moved the stream all the same, "failed" would not arrive here.
              dup2(fds[1], STDOUT_FILENO);
              Status s = SetupAppLog(path);
              std::printf("%s\n", s.ok() ? "ok" : "failed");
            }),
            "");
  // Closed before reading, so that a child that wrote nothing gives an end of file instead of a
  // read that blocks.
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "failed\n");
  // Called in the test process itself, without a child, which works only because an empty path
  // leaves the streams as they are.
  EXPECT_TRUE(SetupAppLog("").ok()) << "an empty path does nothing";
}

}  // namespace
}  // namespace orvy::shell
