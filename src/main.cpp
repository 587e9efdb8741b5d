// orvy: the desktop chat client.
//   orvy [--start=hidden|minimised|background] [orvy://...]     orvy --version
//   orvy --dump-ops: the table of page operations, one row each
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/version.h"
#include "platform/desktop.h"
#include "platform/worker_pool.h"
#include "releases/feed.h"
#include "shell/operations.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("orvy %s\n", std::string(orvy::kVersion).c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--dump-ops") == 0) {
      std::fputs(orvy::shell::DumpOperations().c_str(), stdout);
      return 0;
    }
  }
  // A build whose pinned release key is not a key must not run: its updater could trust nothing.
  if (auto key = orvy::releases::BuiltInFeedKey(); !key) {
    std::fprintf(stderr, "%s\n", key.error().text().c_str());
    return 1;
  }
  // Before anything else: a second launch hands its arguments to the running one and ends
  // here, having touched neither the log nor the uploads folder.
  orvy::platform::InstanceClaim claim = orvy::platform::ClaimInstance("se.quillmoor.orvy", argc, argv);
  if (claim.forwarded) return claim.exit_code;

  orvy::shell::Launch launch;
  launch.args.assign(argv + 1, argv + argc);
  launch.instance = claim.instance;
  int status = orvy::shell::RunShell(std::move(launch));
  // Page work still running past the quit's grace must not meet the teardown of the
  // libraries under it that a normal exit runs: the process ends without it.
  if (orvy::platform::WorkerPool::LeftBehind() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
