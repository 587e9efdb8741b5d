// A program run below its reaper: whatever it starts ends with it, even a process that left
// its session; only a program let go outlives the object. The programs are small shell
// scripts that tell the test, through their output, when they have started what they start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/updates/reaped_program.h"

namespace orvy::shell {
namespace {

// The script's input and output pipes: a line to it, a line from it, and its output's end.
struct Output {
  int fds[2] = {-1, -1};
  int in[2] = {-1, -1};
  Output() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  }
  ~Output() {
    for (int fd : {fds[0], fds[1], in[0], in[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWriter() {
    ::close(fds[1]);
    ::close(in[0]);
    fds[1] = in[0] = -1;
  }
  void Tell() { EXPECT_EQ(::write(in[1], "go\n", 3), 3); }
  // The first line, read as it comes.
  std::string Line() {
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Whether the pipe reaches its end within the bound: no writer is left anywhere.
  bool EndsWithin(int ms) {
    pollfd p{fds[0], POLLIN, 0};
    char buf[256];
    for (;;) {
      if (::poll(&p, 1, ms) != 1) return false;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }
};

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

Result<std::unique_ptr<ReapedProgram>> RunScript(Output& out, const std::string& script) {
  auto run = ReapedProgram::Start({.argv = {"/bin/sh", "-c", script}, .in_fd = out.in[0], .out_fd = out.fds[1]});
  out.CloseWriter();
  return run;
}

TEST(ReapedProgram, WhatTheProgramStartedEndsWithIt) {
  struct Case {
    std::string name;
    std::string script;  // starts a process that leaves its session and tells its pid first
    bool stop;           // stopped by us, else it ends by itself when told
    int status;          // when it ends by itself
  } cases[] = {
      {"ends by itself", "setsid sh -c 'echo $$; exec sleep 600' & read -r _; exit 3", false, 3},
      {"stopped", "setsid sh -c 'echo $$; exec sleep 600' & exec sleep 600", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    auto run = RunScript(out, c.script);
    ASSERT_TRUE(run.ok()) << run.error().text();
    ReapedProgram& program = **run;
    const pid_t detached = std::stoi(out.Line());
    ASSERT_TRUE(Alive(detached));
    EXPECT_NE(::getsid(detached), ::getsid(program.pid())) << "it left the program's session";
    EXPECT_EQ(program.Ended(), std::nullopt);
    if (c.stop) {
      program.Stop();
      ASSERT_TRUE(program.Ended().has_value());
    } else {
      out.Tell();
      pollfd p{program.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the program did not end";
      auto status = program.Ended();
      ASSERT_TRUE(status.has_value());
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.status);
    }
    EXPECT_FALSE(Alive(detached)) << "the process that left its session outlived the program";
    EXPECT_TRUE(out.EndsWithin(10'000)) << "something still holds the program's output";
  }
}

TEST(ReapedProgram, AProgramLetGoOutlivesIt) {
  Output out;
  auto run = RunScript(out, "echo $$; exec sleep 600");
  ASSERT_TRUE(run.ok()) << run.error().text();
  const pid_t pid = std::stoi(out.Line());
  EXPECT_EQ(pid, (*run)->pid());
  (*run)->Release();
  run->reset();
  EXPECT_TRUE(Alive(pid));
  ::kill(pid, SIGKILL);
}

TEST(ReapedProgram, AProgramThatCannotBeExecuted) {
  auto run = ReapedProgram::Start({.argv = {"/nonexistent/orvy"}});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace orvy::shell
