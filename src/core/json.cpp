#include "core/json.h"

namespace orvy::core {

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ValidJSON(std::string_view text) { return Json::accept(text); }

}  // namespace orvy::core
