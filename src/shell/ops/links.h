// Addresses the shell hands to the system's browser.
#pragma once

#include <string_view>

namespace orvy::shell::ops {

// A web link: it parses as an address with a host (not an opaque one such as
// "http:example.com") and its scheme, in any case, is "http" or "https".
bool WebLink(std::string_view link);

}  // namespace orvy::shell::ops
