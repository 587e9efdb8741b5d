// What a shell command prints, for tests that check our output with an outside tool. The
// command is built by the test from its own paths and names.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/shell_output.h"

namespace orvy::testing {

// Standard output (and error, where the command redirects it). With `status`, waitpid's
// status goes there; without, a command that fails fails the test.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  int rc = -1;
  std::string out = ShellOutput(command, &rc);
  if (rc == -1) {
    ADD_FAILURE() << "could not start " << command;
    return out;
  }
  if (status) {
    *status = rc;
  } else {
    EXPECT_EQ(rc, 0) << command << "\n" << out.substr(0, 2000);
  }
  return out;
}

}  // namespace orvy::testing
