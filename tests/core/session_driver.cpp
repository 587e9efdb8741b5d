// A small command-line driver for the tests that need a process of their own: the
// keyring round trip under a private D-Bus session and the save that gets killed.
//   session_driver keyring put|get|remove <environment> [token]
//   session_driver save-loop <folder>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/secret_service_store.h"
#include "core/settings_files.h"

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

// Writes two different snapshots of config.json in turn, forever, until killed. The
// second is much longer, so a torn write would show as a cut or mixed document.
int SaveLoop(const char* folder) {
  std::string small = R"({"server_url":"https://a.example"})";
  std::string large = R"({"server_url":"https://b.example","environment":"staging","tests":{"staging":{"server_url":")" +
                      std::string(200000, 'x') + R"("}}})";
  std::string path = std::string(folder) + "/config.json";
  for (unsigned long i = 0;; ++i) {
    Status st = WriteSettingsFile(path, i % 2 == 0 ? small : large);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "keyring") == 0) return Keyring(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "save-loop") == 0) return SaveLoop(argv[2]);
  std::fprintf(stderr, "usage: session_driver keyring put|get|remove <env> [token] | save-loop <folder>\n");
  return 2;
}
