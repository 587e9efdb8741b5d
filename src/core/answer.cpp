/*
 * Turns the service's answers into JSON text or an Error. Failed answers go through AnswerError,
 * which relies on ParseAPIError; successful ones go through RawJSONBody or JSONBody, which share
 * one error for a cut or malformed body.
 */
#include "core/answer.h"

#include "common/text.h"

namespace orvy::core {

Json APIErrorJSON(const APIError& api) {
  Json j = {{"code", api.code}, {"message", api.message}};
  if (api.retry_after_ms != 0) j["retry_after_ms"] = api.retry_after_ms;
  return j;
}

std::optional<APIError> ParseAPIError(std::string_view body) {
  Json j = ParseJSON(body);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  APIError api;
  // A JSON null reads as an error object with its fields unset, so AnswerError finds no message
  // and falls back to the status text.
  if (j.is_null()) return api;
  // False means a wrong type, which rejects the whole body; an absent or null key leaves the field
  // as it was.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("code", api.code) || !text("message", api.message)) return std::nullopt;
  auto wait = j.find("retry_after_ms");
  if (wait != j.end() && !wait->is_null()) {
    if (!wait->is_number_integer()) return std::nullopt;
    api.retry_after_ms = wait->get<int64_t>();
  }
  return api;
}

Error AnswerError(int status, std::string_view body) {
  if (auto api = ParseAPIError(body); api && !api->message.empty()) {
    return Error::Service(std::move(*api));
  }
  return Error(Sprintf("server error (%d)", status), ErrorKind::service);
}

Error UnexpectedAnswer() { return Error("unexpected server response"); }

Result<std::string> JSONBody(const http::Response& answer) {
  if (answer.cut) return UnexpectedAnswer();
  const std::string& b = answer.body;
  if (b.find_first_not_of(" \t\r\n") == std::string::npos) return std::string("null");
  if (!ValidJSON(b)) return UnexpectedAnswer();
  return b;
}

Result<std::string> RawJSONBody(const http::Response& answer) {
  if (answer.cut) return UnexpectedAnswer();
  // Just a body of no bytes stays empty; one of white space goes on to JSONBody and becomes
  // "null".
  if (answer.body.empty()) return std::string();
  return JSONBody(answer);
}

}  // namespace orvy::core
