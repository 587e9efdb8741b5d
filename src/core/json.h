// JSON as the service and the page speak it: keys keep the order in which they were
// written, and encoding never fails (invalid UTF-8 is replaced, not thrown on).
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace orvy::core {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& value);

// Outside JSON (an answer, a frame, a file) as a value, nested no deeper than
// kJsonDepthLimit; a discarded value when it is not JSON or nests deeper (then
// *too_deep is set).
Json ParseJSON(std::string_view text, bool* too_deep = nullptr);

// Whether the text holds one JSON value and nothing else but white space.
bool ValidJSON(std::string_view text);

}  // namespace orvy::core
