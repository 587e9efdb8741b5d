// Calls the RevealLog page operation with the real file-manager request, for the script that
// plays the file manager on a private session bus:
//   reveal_log_driver <log path>
// Prints the page's reply; exits 0 when the operation succeeded.
#include <cstdio>

#include "platform/bridge.h"
#include "platform/reveal.h"
#include "shell/ops/registry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reveal_log_driver <log path>\n");
    return 2;
  }
  orvy::shell::ops::Context ctx;
  ctx.log_path = argv[1];
  ctx.reveal_file = orvy::platform::RevealFile;
  auto r = orvy::shell::ops::PageOperations().Call(ctx, "RevealLog", orvy::shell::ops::Json::array());
  std::printf("%s\n", orvy::platform::EncodeReply(r).c_str());
  return r.ok() ? 0 : 1;
}
