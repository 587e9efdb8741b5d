// The delay detector's verdict on the path.
#pragma once

#include <string_view>

namespace orvy::bwe {

enum class Usage : int { normal = 0, overuse = 1, underuse = 2 };

// "normal", "overuse" or "underuse"; any other value reads "normal".
std::string_view String(Usage u);

}  // namespace orvy::bwe
