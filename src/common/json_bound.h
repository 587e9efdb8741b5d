// JSON from outside (the service, the page, files on disk) parsed with a bound on
// nesting. The parser itself does not recurse, but copying a value and encoding it
// recurse once per level, so a document nested tens of thousands deep (a few hundred
// KB of brackets) would run a thread out of stack long after it was parsed. Every parse
// of outside JSON goes through here, and a document nested deeper than the bound is
// refused like text that is not JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace orvy {

// Arrays and objects nested in one another, the outermost counted: far deeper than
// anything the service, the page or the settings hold.
inline constexpr int kJsonDepthLimit = 128;

// One JSON value and nothing but white space around it; otherwise a discarded value
// (is_discarded()), and *too_deep tells whether the nesting was the reason. Nothing
// below the bound is built, so a refused document costs no memory beyond its text.
template <class Json>
Json ParseJsonBounded(std::string_view text, bool* too_deep = nullptr) {
  bool deep = false;
  typename Json::parser_callback_t bound = [&deep](int depth, typename Json::parse_event_t event, Json&) {
    // `depth` counts the containers already open around this event.
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (deep || (opens && depth >= kJsonDepthLimit)) {
      deep = true;
      return false;
    }
    return true;
  };
  Json value = Json::parse(text, bound, /*allow_exceptions=*/false);
  if (too_deep) *too_deep = deep;
  if (deep) return Json(Json::value_t::discarded);
  return value;
}

}  // namespace orvy
