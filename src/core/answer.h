// The service's answers: its error object and the rule that turns an answer into a
// result or an error, shared by every request operation of Core.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "core/http.h"
#include "core/json.h"

namespace orvy::core {

// Answer bodies are read up to this many bytes.
inline constexpr size_t kAnswerCap = 8 << 20;

// {"code", "message", "retry_after_ms" (left out when 0)}.
Json APIErrorJSON(const APIError& api);
// The body as an APIError, or nothing when it is not one (not a JSON object, or a
// key of the wrong type). Unknown keys are ignored.
std::optional<APIError> ParseAPIError(std::string_view body);

// The error of an answer whose status is 300 or more: the service's APIError when
// the body is one with a message, else "server error (%d)".
Error AnswerError(int status, std::string_view body);

// A success body that goes on as JSON: empty (or white space) gives "null"; a body
// that was cut at the cap or is not JSON fails with "unexpected server response".
Result<std::string> JSONBody(const http::Response& answer);

// A success body that the page takes as JSON; unlike JSONBody, an empty one stays empty.
Result<std::string> RawJSONBody(const http::Response& answer);

// The text of a success answer that is neither cut nor anything but JSON or empty.
Error UnexpectedAnswer();

}  // namespace orvy::core
