// An Xvfb of the test's own (1920x1080x24) on the display number it picks itself, and
// programs started on it. Everything started is killed and reaped when the object goes.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace orvy::testing {

using XConn = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// The window of exact size the tests start (x11_window_fixture.cpp).
inline std::string WindowFixture() { return ORVY_BINARY_DIR "/tests/platform/x11_window_fixture"; }

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      // -noreset: a server whose last client leaves would start afresh, refusing the next
      // client that comes meanwhile.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pids_.push_back(pid);
    char buf[16];
    std::string number;
    // A server that never says its number leaves the display empty, which the test reports,
    // rather than holding the test until its time limit.
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 60'000) == 1) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) number.clear();
    while (!number.empty() && (number.back() == '\n')) number.pop_back();
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() { Stop(); }
  // Ends the programs and then the server; idempotent. One still there 10 s after SIGTERM
  // is killed and named on stderr: a test never waits on it past its time limit, and the
  // log says whose the wait was.
  void Stop() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      const std::string name = ProgramName(*it);
      kill(*it, SIGTERM);
      if (Reaped(*it, 10'000)) continue;
      std::fprintf(stderr, "xvfb: %s (pid %d) still running 10 s after SIGTERM; killed\n", name.c_str(), *it);
      kill(*it, SIGKILL);
      waitpid(*it, nullptr, 0);
    }
    pids_.clear();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // The server's own process, while it runs.
  pid_t server_pid() const { return pids_.empty() ? -1 : pids_.front(); }

  // Starts openbox and waits (up to 30 s) until it manages the screen, so that the windows
  // started next are its from the start. False when it did not.
  bool RunWindowManager() {
    Run({"openbox", "--sm-disable"});
    XConn c(xcb_connect(display_.c_str(), nullptr), &xcb_disconnect);
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, sizeof name - 1, name), nullptr);
    if (atom == nullptr) return false;
    const xcb_atom_t check = atom->atom;
    free(atom);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
    for (int i = 0; i < 300; ++i) {
      xcb_get_property_reply_t* p = xcb_get_property_reply(
          c.get(), xcb_get_property(c.get(), 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
      const bool managed = p != nullptr && xcb_get_property_value_length(p) == 4;
      free(p);
      if (managed) return true;
      usleep(100'000);
    }
    return false;
  }

  // Starts argv on this display; answers its pid.
  pid_t Run(std::vector<std::string> argv) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", display_.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    pids_.push_back(pid);
    return pid;
  }

 private:
  // True once `pid` has ended and is reaped (or was reaped before), within `ms`.
  static bool Reaped(pid_t pid, int ms) {
    for (int waited = 0;; waited += 10) {
      pid_t r = waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) return true;
      if (waited >= ms) return false;
      usleep(10'000);
    }
  }
  static std::string ProgramName(pid_t pid) {
    std::string name;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
      char buf[64];
      if (std::fgets(buf, sizeof buf, f) != nullptr) name = buf;
      std::fclose(f);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name.empty() ? "a program" : name;
  }

  std::string display_;
  std::vector<pid_t> pids_;
};

}  // namespace orvy::testing
