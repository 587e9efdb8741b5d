// Text from outside that must be UTF-8 before it goes on (into JSON, onto the page).
#pragma once

#include <string>
#include <string_view>

namespace orvy {

// The text with every byte that does not begin a valid, shortest-form UTF-8 sequence
// replaced by U+FFFD; valid text comes back unchanged.
std::string ValidUTF8(std::string_view text);

}  // namespace orvy
