// The captured and hand-written offers under tests/rtc/fixtures.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace orvy::rtc::testing {

inline std::string Fixture(const std::string& name) {
  const char* root = std::getenv("ORVY_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/tests/rtc/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace orvy::rtc::testing
