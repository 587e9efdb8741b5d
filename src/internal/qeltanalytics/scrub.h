// The personal-data scrubber: every text bound for the analytics service passes it, and
// personal or secret data becomes a fixed placeholder in angle brackets. Seventeen rules
// run in a fixed order over the whole text, each seeing the output of those before it.
// Everything here is a pure function; the compiled rules are built once and only read.
#pragma once

#include <string>
#include <string_view>

#include "internal/qeltanalytics/json.h"

namespace orvy::qeltanalytics {

// Full mode, what every producer uses.
std::string Scrub(std::string_view text);
// Light mode (a diagnostics share sent under the user's name) leaves e-mail addresses,
// UUIDs, phone numbers and long numbers.
std::string ScrubAs(std::string_view text, bool light);
// Texts scrubbed, object keys too (so keys that scrub alike collapse into one, the later
// winning), lists and objects recursively; other values unchanged.
OrderedJson ScrubAll(const OrderedJson& value, bool light);
// The grouping shape of a message: scrubbed, spacing folded, strings, hex literals and
// numbers replaced.
std::string Normalize(std::string_view text);

// The pieces the rules are made of (IdLike and IsUUID are the route templates').
bool Mixed(std::string_view text);  // at least one ASCII digit and one ASCII letter
bool PureID(std::string_view text);
bool LuhnValid(std::string_view digits);
bool IbanValid(std::string_view text);  // letters and digits only, no spaces
// The URL without query and fragment, each path segment that is an identifier as ":id".
// `authority` is where the host starts (after "://").
std::string FoldURL(std::string_view url, size_t authority);

}  // namespace orvy::qeltanalytics
