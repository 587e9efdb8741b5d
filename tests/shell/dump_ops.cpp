// Prints every page operation with its row.
#include <cstdio>

#include "shell/ops/registry.h"

int main() {
  std::fputs(orvy::shell::ops::PageOperations().Dump().c_str(), stdout);
  return 0;
}
