#include <cstdio>
#include <cstring>
#include <string>

#include "common/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("orvy %s\n", std::string(orvy::kVersion).c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "orvy: the desktop window is not part of this build yet; see README.md\n");
  return 1;
}
