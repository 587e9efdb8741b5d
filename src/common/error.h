// Errors are values: every fallible operation returns an Error (or a Result<T>).
// An Error keeps its whole text, a kind that callers branch on, and the service's
// APIError when one is behind it, also through wrapping ("voice connection: %w").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvy {

// The service's error answer: {"code", "message", "retry_after_ms"}.
struct APIError {
  std::string code;
  std::string message;
  int64_t retry_after_ms = 0;  // left out of JSON when 0

  bool operator==(const APIError&) const = default;
};

enum class ErrorKind {
  plain,     // any other failure
  network,   // no answer arrived: refused, name not found, TLS, time-out
  canceled,  // the caller canceled
  stall,     // nothing moved for too long (uploads)
  service,   // the service answered with an error status
  gone,      // what was being shared or watched went away (the shared window)
  unreadable,  // a video that cannot be read or decoded: sent as it is, not converted
  failed_check,  // an update that did not pass the safety check: nothing was installed
  // The system withholds a right the user grants in its settings: listening to keys
  // outside the app (push-to-talk chords), recording the screen (sharing). The page asks
  // the user for it by a code word of its own.
  input_permission,
  screen_permission,
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::plain)
      : text_(std::move(text)), kind_(kind) {}

  // The service's answer; its text is the message alone.
  static Error Service(APIError api);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  // The APIError anywhere in the chain, or null.
  const APIError* api() const { return api_.get(); }

  // "prefix: cause", keeping the cause's kind and APIError.
  Error wrap(std::string_view prefix) const;
  // Same text, another kind (e.g. a network failure reported as a stall).
  Error as(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const APIError> api_;
};

// Go-style "%w" at the end of a text: Wrap("upload interrupted", cause).
inline Error Wrap(std::string_view prefix, const Error& cause) { return cause.wrap(prefix); }

// "what: <the text of errno>", for a system call that just failed.
Error Errno(std::string_view what);

}  // namespace orvy
