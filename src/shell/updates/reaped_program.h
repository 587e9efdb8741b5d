// A program run below a helper process of ours that is its subreaper: whatever the program
// starts stays below the helper, even a process that leaves its session or whose parent has
// ended, so that all of it ends when the program ends or is stopped. Only a program let go
// (Release) outlives the object. The updater runs a new build's programs this way: a build
// that is refused or did not start leaves nothing running.
//
// The helper is forked, not executed: from the fork to its end it makes plain system calls
// only, as a child of a process with threads must. It holds no descriptor of ours but its
// two pipes, so a pipe the program writes into sees its end when the program's tree is gone.
//
// One thread uses an object at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvy::shell {

class ReapedProgram {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0]: the program's path
    // Descriptors for its standard input, and for its standard output and error; -1 keeps ours.
    int in_fd = -1;
    int out_fd = -1;
    // A session of its own (it outlives our group and our terminal); else a process group of
    // its own within ours.
    bool new_session = false;
  };

  // The program runs once this returns; when it cannot be executed the error is execve's
  // (its text alone, for the caller to name the program).
  static Result<std::unique_ptr<ReapedProgram>> Start(const Options& options);
  // Stops the program unless it ended or was let go.
  ~ReapedProgram();
  ReapedProgram(const ReapedProgram&) = delete;
  ReapedProgram& operator=(const ReapedProgram&) = delete;

  int pid() const { return pid_; }
  // Readable once the program has ended and everything it started is gone (for poll).
  int fd() const { return status_fd_; }
  // The program's wait status once it has ended and everything it started is gone; none while
  // it runs. Never blocks.
  std::optional<int> Ended();
  // Ends the program and everything it started, and waits for that. Idempotent.
  void Stop();
  // Lets the program run on alone: the helper goes, and nothing of the program's ends with
  // this object.
  void Release();

 private:
  ReapedProgram(int helper, int pid, int control_fd, int status_fd)
      : helper_(helper), pid_(pid), control_fd_(control_fd), status_fd_(status_fd) {}
  // Reaps the helper and closes the pipes.
  void Finish();

  int helper_;
  int pid_;
  int control_fd_;  // closing it ends the program's tree; writing 'r' lets the program go
  int status_fd_;   // the helper's records
  std::optional<int> status_;
  bool done_ = false;
};

}  // namespace orvy::shell
