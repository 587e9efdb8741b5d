// The one rule for naming a second-step code, shared by the sign-in's second step and the
// confirmation of an account change.
#pragma once

#include <string>
#include <string_view>

namespace orvy::shell::ops {

// "recovery" (exactly so) sends a recovery code; any other method a code from the
// authenticator app.
inline std::string SecondStepKey(std::string_view method) {
  return method == "recovery" ? "recovery_code" : "code";
}

}  // namespace orvy::shell::ops
