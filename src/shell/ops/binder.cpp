/*
 * Brings what an operation's function returns into one form for the page: JSON text, or an error.
 * An empty string means nothing, which differs from an empty text, since that is dumped as two
 * quotes. AsAnswer wraps service text as RawJSON so that it is not encoded a second time.
 */
#include "shell/ops/binder.h"

#include "core/core.h"

namespace orvy::shell::ops {

Result<RawJSON> AsAnswer(Result<std::string> answer) {
  if (!answer.ok()) return std::move(answer).error();
  return RawJSON{std::move(*answer)};
}

Result<RawJSON> AsAnswer(core::SignInAnswer answer) {
  if (answer.error) return *answer.error;
  return RawJSON{std::move(answer.answer)};
}

Result<std::string> ToPage(Status s) {
  if (!s.ok()) return std::move(s).error();
  return std::string();
}

Result<std::string> ToPage(RawJSON raw) { return std::move(raw.text); }

// Compact output. Invalid UTF-8 is replaced with U+FFFD; the default handler would throw instead.
Result<std::string> ToPage(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<std::string> ToPage(const std::string& text) { return ToPage(Json(text)); }

Result<std::string> ToPage(bool b) { return std::string(b ? "true" : "false"); }

Result<std::string> ToPage(int64_t n) { return std::to_string(n); }

}  // namespace orvy::shell::ops
