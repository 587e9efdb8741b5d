// Reaches Core's internals from the tests: the session fields and the raw request.
#pragma once

#include <mutex>
#include <string>

#include "core/core.h"

namespace orvy::core {

struct CoreTestAccess {
  static void SetSession(Core& c, std::string base_url, std::string token) {
    std::lock_guard lock(c.mu_);
    c.base_url_ = std::move(base_url);
    c.token_ = std::move(token);
  }
  // Whether a gateway loop is meant to run (started and not stopped since).
  static bool GatewayStarted(Core& c) {
    std::lock_guard lock(c.gw_mu_);
    return c.gw_cancel_ != nullptr;
  }
  static Result<std::string> DoJSON(Core& c, std::string_view method, const std::string& url,
                                    const std::string& token, const Json* body) {
    return c.doJSON(method, url, token, body);
  }
};

}  // namespace orvy::core
