// A scripted browser for the loopback listener: curl (an independent HTTP client) run by the
// test, its answer read back as status, headers and body.
#pragma once

#include <sys/wait.h>

#include <cctype>
#include <map>
#include <string>

#include "common/shell_output.h"

namespace orvy::shell::testing {

struct CurlAnswer {
  int exit = -1;  // curl's exit status: 7 when nothing listens
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// `url` is ours (a loopback address and base64url tokens): it holds no quote.
inline CurlAnswer Curl(const std::string& url, const std::string& method = "GET") {
  std::string cmd = "curl -si --max-time 10 -X " + method + " '" + url + "' 2>/dev/null";
  int rc = -1;
  std::string out = orvy::testing::ShellOutput(cmd, &rc);
  CurlAnswer a;
  a.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  size_t head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  a.body = out.substr(head_end + 4);
  std::string head = out.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (size_t sp = status_line.find(' '); sp != std::string::npos) a.status = std::atoi(status_line.c_str() + sp + 1);
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    a.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  return a;
}

}  // namespace orvy::shell::testing
