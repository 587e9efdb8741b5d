// The one origin the desktop serves the page under: a URL scheme of its own, registered
// secure and local, with the host "localhost". The page is at kAppUrl.
#pragma once

#include <string>
#include <string_view>

namespace orvy::platform {

inline constexpr std::string_view kAppScheme = "orvyapp";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "orvyapp://localhost";
inline constexpr std::string_view kAppUrl = "orvyapp://localhost/";

// Whether a text parses as an address under our origin: its scheme and host, compared
// without regard to case, are ours; port, path and query do not matter.
bool IsAppUrl(std::string_view url);

// The scheme and host of an absolute address, lower-cased; empty scheme when it does not
// parse (no scheme, or a path alone). The host is taken without user, port or brackets.
struct UrlOrigin {
  std::string scheme;
  std::string host;
};
UrlOrigin OriginOf(std::string_view url);

// Undoes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace orvy::platform
