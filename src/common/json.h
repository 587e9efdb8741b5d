// The JSON value types, instantiated once (json.cpp) instead of in every unit that uses them:
// their members were a large share of each unit's compile time.
#pragma once

#include <nlohmann/json.hpp>

#ifndef ORVY_JSON_IMPLICIT
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
#endif
