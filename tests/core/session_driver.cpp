// A small command-line driver for the tests that need a process of their own: the
// keyring under a private D-Bus session, and the save that gets killed.
//   session_driver keyring put|get|remove <environment> [token]
//   session_driver sign-in      a password sign-in against an in-process fake service,
//                               printing the token; the settings go to $ORVY_CONFIG_DIR
//                               and the token to the desktop's Secret Service
//   session_driver load         LoadConfig, printing the server and whether a token came
//   session_driver save-loops <folder>  for each line read, a process of its own that
//                               switches environments (and so saves) until killed: its pid
//                               is written, then how it ended (the wait status)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/platform_info.h"
#include "core/core.h"
#include "core/memory_credential_store.h"
#include "core/secret_service_store.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"

namespace {

using namespace orvy;
using namespace orvy::core;

int Keyring(int argc, char** argv) {
  if (argc < 4) return 2;
  SecretServiceStore store;
  std::string op = argv[2];
  std::string env = argv[3];
  if (op == "put" && argc == 5) {
    Status st = store.put(env, argv[4]);
    if (!st.ok()) std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return st.ok() ? 0 : 1;
  }
  if (op == "get") {
    auto token = store.get(env);
    if (!token.ok()) {
      std::fprintf(stderr, "%s\n", token.error().text().c_str());
      return 1;
    }
    if (!token->has_value()) return 3;
    std::printf("%s\n", (*token)->c_str());
    return 0;
  }
  if (op == "remove") {
    Status st = store.remove(env);
    if (!st.ok()) std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return st.ok() ? 0 : 1;
  }
  return 2;
}

// The production session stays; staging, whose fixed server is a long address, comes and
// goes as the current environment, so every save writes a large and different file.
int SaveLoop(const char* folder) {
  std::string dir = folder;
  CoreOptions o;
  o.credentials = std::make_shared<MemoryCredentialStore>();
  o.getenv = [dir](const char* name) -> const char* {
    return std::strcmp(name, "ORVY_CONFIG_DIR") == 0 ? dir.c_str() : nullptr;
  };
  o.environments = Environments{{"staging", "https://" + std::string(200000, 'x') + ".example"}};
  Core core(std::move(o));
  for (unsigned long i = 0;; ++i) {
    if (!core.SwitchEnvironment(i % 2 == 0 ? "staging" : "production").ok()) return 1;
  }
}

// One started program, many killed saves: each round's process is a fork of this one, so
// the program's own start (dynamic linking, a sanitiser's set-up) is paid once, not per
// round. Nothing here starts a thread before the fork.
int SaveLoops(const char* folder) {
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) ::_exit(SaveLoop(folder));
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 1;
    std::printf("%d\n", status);
    std::fflush(stdout);
  }
  return 0;
}

int SignIn() {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.Configure([](auto& c) { c.device_name = platform_info::kDeviceName; });
  routes.AddAccount("ann", "pw");
  Core core(CoreOptions{});
  SignInAnswer a = core.Login(service.url(), "ann", "pw", platform_info::kDeviceName);
  if (a.error) {
    std::fprintf(stderr, "%s\n", a.error->text().c_str());
    return 1;
  }
  std::printf("%s\n", routes.Tokens().back().c_str());
  return 0;
}

int Load() {
  Core core(CoreOptions{});
  LoadedConfig loaded = core.LoadConfig();
  std::printf("%s %s\n", loaded.base_url.c_str(), loaded.has_token ? "token" : "no-token");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "keyring") == 0) return Keyring(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "save-loops") == 0) return SaveLoops(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "sign-in") == 0) return SignIn();
  if (argc == 2 && std::strcmp(argv[1], "load") == 0) return Load();
  std::fprintf(stderr, "usage: session_driver keyring put|get|remove <env> [token] | sign-in | load | save-loops <folder>\n");
  return 2;
}
