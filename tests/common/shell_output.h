// Runs a shell command and reads back its standard output, the child holding nothing of ours
// but its standard streams. popen() hands the child every descriptor the test process holds
// without close-on-exec, the listening sockets of servers under test among them: a port the
// test then expects closed stays open in the child, and a request to it waits out its timeout.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace orvy::testing {

// Standard output (and error, where the command redirects it). `status` gets waitpid's status,
// or -1 when the command could not be started.
inline std::string ShellOutput(const std::string& command, int* status) {
  std::string out;
  *status = -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return out;
}

}  // namespace orvy::testing
