/*
 * Builds errors by copying and changing one field, so the original stays untouched and copies
 * share one immutable APIError.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace orvy {

Error Error::Service(APIError api) {
  // The message is copied here, before api is moved from.
  Error e(api.message, ErrorKind::service);
  e.api_ = std::make_shared<const APIError>(std::move(api));
  return e;
}

Error Error::wrap(std::string_view prefix) const {
  Error e = *this;
  std::string text;
  text.reserve(prefix.size() + 2 + text_.size());
  text.append(prefix).append(": ").append(text_);
  e.text_ = std::move(text);
  return e;
}

Error Error::as(ErrorKind kind) const {
  Error e = *this;
  e.kind_ = kind;
  return e;
}

Error Errno(std::string_view what) {
  // Read first, since the allocations below could change errno.
  const char* cause = std::strerror(errno);
  std::string text(what);
  text += ": ";
  text += cause;
  return Error(std::move(text));
}

}  // namespace orvy
