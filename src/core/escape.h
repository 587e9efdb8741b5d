// Escaping of outside values put into a request's path or query.
#pragma once

#include <string>
#include <string_view>

namespace orvy::core {

// One path segment: everything but letters, digits, "-", ".", "_", "~" and
// "$&+:=@" is percent-encoded ("/", "?", "#", "%", ";", "," and spaces always), and a
// segment of dots alone has its dots encoded ("%2E"), so no value can change the
// path's shape.
std::string EscapePathSegment(std::string_view value);

// One query value, form style: spaces become "+", everything but letters, digits,
// "-", ".", "_" and "~" is percent-encoded.
std::string EscapeQueryValue(std::string_view value);

}  // namespace orvy::core
