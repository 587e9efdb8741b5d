// What a shell command prints, for tests that check our output with an outside tool. The
// command is built by the test from its own paths and names.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orvy::testing {

// Standard output (and error, where the command redirects it). With `status`, pclose's
// status goes there; without, a command that fails fails the test.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << command;
    return out;
  }
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status) {
    *status = rc;
  } else {
    EXPECT_EQ(rc, 0) << command << "\n" << out.substr(0, 2000);
  }
  return out;
}

}  // namespace orvy::testing
