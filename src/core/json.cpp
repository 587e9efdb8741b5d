/*
 * Thin wrappers over nlohmann's JSON: compact one-line encoding, a depth-bounded parse, and a
 * syntax check that builds no value.
 */
#include "core/json.h"

#include "common/json_bound.h"

namespace orvy::core {

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ParseJSON(std::string_view text, bool* too_deep) { return ParseJsonBounded<Json>(text, too_deep); }

bool ValidJSON(std::string_view text) { return Json::accept(text); }

}  // namespace orvy::core
