/*
 * Turns a typed server address into a URL with a scheme, or an error when it is blank or names a
 * scheme other than http and https.
 */
#include <string>

#include "common/text.h"
#include "core/core.h"

namespace orvy::core {

namespace {

bool NumericHost(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

Result<std::string> NormalizeServerURL(std::string_view typed) {
  std::string_view s = typed;
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  s = TrimSpace(s);
  if (s.empty()) return Error("enter the server address");
  std::string url(s);
  if (url.find("://") == std::string::npos) {
    size_t colon = url.rfind(':');
    std::string_view host = url;
    if (colon != std::string::npos && colon > 0) host = std::string_view(url).substr(0, colon);
    // The port is left out of the comparison, so "localhost:8080" gets http, as does a host of
    // digits and dots; "example.org:8443" gets https.
    url = (host == "localhost" || NumericHost(host) ? "http://" : "https://") + url;
  }
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return Error("the server address must be http or https");
  }
  return url;
}

}  // namespace orvy::core
