// Runs analytics_tool as a child that dies: no core file, no noise on standard error, and an
// 8 MiB stack for the overflow even where the shell's is unlimited. In a sanitised build the
// sanitiser would answer a fatal signal with its own report and exit status, armed or not;
// it is told to leave them to the process.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orvy::qeltanalytics::testing {

// The child's wait status.
inline int RunCrashTool(const std::vector<std::string>& args) {
  const char* tsan = getenv("TSAN_OPTIONS");
  std::string options = std::string(tsan ? tsan : "") +
                        " handle_segv=0 handle_sigbus=0 handle_sigill=0 handle_sigfpe=0 handle_abort=0";
  std::vector<char*> argv{const_cast<char*>(ORVY_ANALYTICS_TOOL)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    stack.rlim_cur = 8 << 20;
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < stack.rlim_cur) stack.rlim_cur = stack.rlim_max;
    setrlimit(RLIMIT_STACK, &stack);
    freopen("/dev/null", "w", stderr);
    setenv("TSAN_OPTIONS", options.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace orvy::qeltanalytics::testing
