// Starting the installed bundle's program for a restart into an update.
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <vector>

#include "common/text.h"
#include "shell/updates/update_install.h"

extern char** environ;

namespace orvy::shell {

Status PlatformLaunch(const UpdaterSetup& setup, const std::string& mode, int* child) {
  auto bundle = setup.bundle_path();
  if (!bundle) return bundle.error();
  const std::string program = *bundle + "/bin/orvy";
  std::vector<std::string> args{program};
  if (!mode.empty()) args.push_back("--start=" + mode);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the new program outlives us and no signal to our group reaches
  // it. It starts with no signal blocked and the quit signals at their defaults, whatever
  // the thread that launches it had.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(Sprintf("could not start %s: %s", program.c_str(), std::strerror(rc)));
  if (child != nullptr) *child = pid;
  return Ok();
}

}  // namespace orvy::shell
