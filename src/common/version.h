#pragma once

#include <string_view>

namespace orvy {

// The running build's version.
inline constexpr std::string_view kVersion = "0.9.6";

}  // namespace orvy
