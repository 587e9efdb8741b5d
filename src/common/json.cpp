/*
 * Emits the shared template code that other units only declare extern.
 */
#include "common/json.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
