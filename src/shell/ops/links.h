// Addresses the shell hands to the system's browser.
#pragma once

#include <string_view>

namespace orvy::shell::ops {

// A web link: it parses as an address with a host (not an opaque one such as
// "http:example.com") and its scheme, in any case, is "http" or "https".
bool WebLink(std::string_view link);

// An address an app window may open: it parses, its scheme (in any case) is "https" and its
// host is not empty.
bool AppWindowLink(std::string_view link);

// A game launcher link that may be opened: at most 512 bytes, and either a run link
// ("steam://run/" and up to 10 digits, one "/" after them at most) or a connect link
// ("steam://connect/" a host of up to 253 letters, digits, "." and "-", an optional port of up
// to 5 digits and an optional last part of up to 64 characters). The scheme in any case, the
// rest as written.
bool SteamLink(std::string_view link);

}  // namespace orvy::shell::ops
