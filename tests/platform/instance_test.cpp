// Single instance across processes: the demo program as the running instance, a second
// launch that hands over its arguments, and a termination signal that quits it once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Built beside this test.
std::string Demo() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_demo"; }

pid_t Spawn(const std::vector<std::string>& args, int* out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd != nullptr) {
    if (pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd != nullptr) {
    close(pipe_fds[1]);
    *out_fd = pipe_fds[0];
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads lines until one begins with `prefix` (or the output ends).
std::string ReadUntil(FILE* in, const std::string& prefix, std::vector<std::string>* all) {
  char line[65536];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    all->push_back(s);
    if (s.rfind(prefix, 0) == 0) return s;
  }
  return {};
}

TEST(SingleInstance, SecondLaunchForwardsItsArgumentsAndExitsZero) {
  std::string id = "--app-id=se.quillmoor.orvy.test.i" + std::to_string(getpid());
  int fd = -1;
  pid_t first = Spawn({Demo(), id}, &fd);
  ASSERT_GT(first, 0);
  FILE* out = fdopen(fd, "r");
  std::vector<std::string> lines;
  // The page has run once the report is out: the first instance is up and registered.
  ASSERT_NE(ReadUntil(out, "report: ", &lines), "") << "the first instance never came up";

  pid_t second = Spawn({Demo(), id, "orvy://invite/abc", "--start=hidden"}, nullptr);
  ASSERT_GT(second, 0);
  EXPECT_EQ(Wait(second), 0);
  EXPECT_EQ(ReadUntil(out, "second launch:", &lines), "second launch: " + id + " orvy://invite/abc --start=hidden");

  kill(first, SIGTERM);
  ReadUntil(out, "\x01", &lines);  // to the end of its output
  fclose(out);
  EXPECT_EQ(Wait(first), 0);
  int quits = 0, shutdowns = 0;
  for (const auto& l : lines) {
    quits += l == "quit";
    shutdowns += l == "shutdown";
  }
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(lines.back(), "shutdown");
}

}  // namespace
