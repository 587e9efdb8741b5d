// What the command line of a launch says: the launch mode and the links of our URL scheme.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvy::shell {

inline constexpr std::string_view kLinkPrefix = "orvy://";

// The value of the first "--start=" argument whose value is exactly "hidden", "minimised" or
// "background"; "" when there is none. Other "--start=" values are skipped. `args` excludes
// the program name.
std::string StartState(const std::vector<std::string>& args);

// The arguments that begin with "orvy://", in order.
std::vector<std::string> SchemeLinks(const std::vector<std::string>& args);

// One link of our scheme, compared case-sensitively.
struct DeepLink {
  enum class Kind { ignored, update, app, invite };
  Kind kind = Kind::ignored;
  std::string value;  // the app id (decimal digits, leading zeros kept) or the invite code

  bool operator==(const DeepLink&) const = default;
};

// The longest app id or invite code a link may carry; the service's are far shorter.
inline constexpr size_t kLinkValueLimit = 64;

// "orvy://update" (with at most one trailing "/"), "orvy://app/<digits>" and
// "orvy://invite/<code>" (leading and trailing "/" of the rest removed). A code is made of
// the service's alphabet, ASCII letters, digits, "-" and "_", in parts joined by single
// "/". Anything else is ignored as an unusable link: an empty, overlong or other id or
// code (control bytes, "..", escapes), or another link.
DeepLink ParseDeepLink(std::string_view link);

}  // namespace orvy::shell
