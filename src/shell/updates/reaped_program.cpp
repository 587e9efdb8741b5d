#include "shell/updates/reaped_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

extern char** environ;

namespace orvy::shell {

namespace {

// What the helper tells us, in one write each: the program runs ('s', its pid), it could not
// be executed ('x', errno), or it ended and everything it started is gone ('e', wait status).
struct Record {
  char kind;
  int value;
};

// ---- The helper's side: from the fork on, system calls only.

void Tell(int fd, char kind, int value) {
  Record r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor from 3 up but the given ones (-1 entries are skipped).
void CloseAllBut(int* keep, int n) {
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && keep[j] < keep[j - 1]; --j) {
      int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  unsigned from = 3;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(keep[i]) > from) ::close_range(from, static_cast<unsigned>(keep[i]) - 1, 0);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Kills every child of the (single-threaded) helper and reaps it, until none is left: the
// orphans of a killed process come to us, as their subreaper, before its end can be reaped,
// so each round sees the next generation.
void EndAllChildren(pid_t program) {
  for (;;) {
    int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      long pid = 0;
      bool digits = false;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
            digits = true;
          } else if (digits) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            pid = 0;
            digits = false;
          }
        }
      }
      if (digits) ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::close(fd);
    } else {
      // Without /proc, at least the program's group goes.
      ::kill(-program, SIGKILL);
    }
    int status = 0;
    if (::waitpid(-1, &status, 0) < 0 && errno != EINTR) return;
  }
}

struct HelperArgs {
  char* const* argv;
  char* const* envp;
  int in_fd, out_fd;
  int control_fd, status_fd;
  bool new_session;
};

[[noreturn]] void HelperMain(const HelperArgs& a) {
  // A fresh signal state: nothing of the handlers of the process we were forked from runs here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int keep[] = {a.in_fd, a.out_fd, a.control_fd, a.status_fd};
  CloseAllBut(keep, 4);
  if (a.new_session) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    Tell(a.status_fd, 'x', errno);
    ::_exit(1);
  }

  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) {
    Tell(a.status_fd, 'x', errno);
    ::_exit(1);
  }
  pid_t program = ::fork();
  if (program == 0) {
    ::setpgid(0, 0);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (a.in_fd >= 0) ::dup2(a.in_fd, 0);
    if (a.out_fd >= 0) {
      ::dup2(a.out_fd, 1);
      ::dup2(a.out_fd, 2);
    }
    int only[] = {exec_error[1]};
    CloseAllBut(only, 1);
    ::execve(a.argv[0], a.argv, a.envp);
    int err = errno;
    while (::write(exec_error[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(exec_error[1]);
  if (program < 0) {
    Tell(a.status_fd, 'x', errno);
    ::_exit(1);
  }
  int err = 0;
  ssize_t got;
  while ((got = ::read(exec_error[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(exec_error[0]);
  if (got == sizeof err) {
    ::waitpid(program, nullptr, 0);
    Tell(a.status_fd, 'x', err);
    ::_exit(1);
  }
  // The program's descriptors are its own: a pipe it writes into must not stay open here.
  if (a.in_fd >= 0) ::close(a.in_fd);
  if (a.out_fd >= 0) ::close(a.out_fd);
  Tell(a.status_fd, 's', program);

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  for (;;) {
    pollfd fds[2] = {{a.control_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without pidfds (before Linux 5.3) the program's end is looked for every 20 ms.
    int n = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) == program) {
      EndAllChildren(program);
      Tell(a.status_fd, 'e', status);
      ::_exit(0);
    }
    if (n <= 0 || fds[0].revents == 0) continue;
    char c = 0;
    ssize_t r = ::read(a.control_fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    // Let go: the program and its tree are reparented past us.
    if (r == 1 && c == 'r') ::_exit(0);
    if (r == 1) continue;
    // Our owner closed the pipe, or ended: everything goes.
    EndAllChildren(program);
    ::_exit(0);
  }
}


bool ReadRecord(int fd, Record* r) {
  size_t have = 0;
  char* p = reinterpret_cast<char*>(r);
  while (have < sizeof *r) {
    ssize_t n = ::read(fd, p + have, sizeof *r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ReapedProgram>> ReapedProgram::Start(const Options& options) {
  if (options.argv.empty()) return Error("no program to run");
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int control[2], status[2];
  if (::pipe2(control, O_CLOEXEC) != 0) return Errno("pipe");
  if (::pipe2(status, O_CLOEXEC) != 0) {
    Error err = Errno("pipe");
    ::close(control[0]);
    ::close(control[1]);
    return err;
  }
  HelperArgs a{argv.data(), environ, options.in_fd, options.out_fd, control[0], status[1], options.new_session};
  pid_t helper = ::fork();
  if (helper == 0) HelperMain(a);
  const int fork_errno = errno;
  ::close(control[0]);
  ::close(status[1]);
  if (helper < 0) {
    ::close(control[1]);
    ::close(status[0]);
    return Error(Sprintf("fork: %s", std::strerror(fork_errno)));
  }
  Record r{};
  bool told = ReadRecord(status[0], &r);
  if (!told || r.kind != 's') {
    ::close(control[1]);
    ::close(status[0]);
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (told && r.kind == 'x') return Error(std::strerror(r.value));
    return Error("the helper that runs it ended");
  }
  return std::unique_ptr<ReapedProgram>(new ReapedProgram(helper, r.value, control[1], status[0]));
}

ReapedProgram::~ReapedProgram() { Stop(); }

std::optional<int> ReapedProgram::Ended() {
  if (done_) return status_;
  pollfd p{status_fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  Record r{};
  if (ReadRecord(status_fd_, &r) && r.kind == 'e') status_ = r.value;
  Finish();
  // A helper that ended without a word took the program's tree with it.
  if (!status_) status_ = W_EXITCODE(0, SIGKILL);
  return status_;
}

void ReapedProgram::Stop() {
  if (done_) return;
  ::close(control_fd_);
  control_fd_ = -1;
  Record r{};
  if (ReadRecord(status_fd_, &r) && r.kind == 'e') status_ = r.value;
  Finish();
  if (!status_) status_ = W_EXITCODE(0, SIGKILL);
}

void ReapedProgram::Release() {
  if (done_) return;
  char c = 'r';
  while (::write(control_fd_, &c, 1) < 0 && errno == EINTR) {
  }
  Finish();
}

void ReapedProgram::Finish() {
  if (done_) return;
  done_ = true;
  if (control_fd_ >= 0) ::close(control_fd_);
  control_fd_ = -1;
  while (::waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(status_fd_);
  status_fd_ = -1;
}

}  // namespace orvy::shell
