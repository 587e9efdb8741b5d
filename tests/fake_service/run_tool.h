// Runs an independent tool (a shell command line) for a test and returns what it
// printed, standard error included.
#pragma once

#include <cstdio>
#include <string>

namespace orvy::fake {

inline std::string RunTool(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace orvy::fake
