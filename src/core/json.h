// JSON as the service and the page speak it: keys keep the order in which they were
// written, and encoding never fails (invalid UTF-8 is replaced, not thrown on).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvy::core {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& value);

// Whether the text holds one JSON value and nothing else but white space.
bool ValidJSON(std::string_view text);

}  // namespace orvy::core
