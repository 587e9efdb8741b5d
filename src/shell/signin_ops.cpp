// The second step of a sign-in. It names the server the user typed; a sign-in that yields a
// token makes it the current session and starts the gateway. (The greeting and the sign-in
// itself are rows of the operations table, shell/ops.)
#include "common/platform_info.h"
#include "shell/app.h"

namespace orvy::shell {

namespace {

Result<std::string> AnswerOf(core::SignInAnswer a) {
  if (a.error) return *a.error;
  return std::move(a.answer);
}

}  // namespace

void AddSignInOperations(Operations& ops) {
  // The method "recovery" sends a recovery code; anything else a code from the app.
  ops.Add("SecondStep", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("SecondStep", args, 4));
    std::string values[4];
    for (size_t i = 0; i < 4; ++i) {
      auto v = TextArg("SecondStep", args, i);
      if (!v.ok()) return v.error();
      values[i] = std::move(*v);
    }
    const auto& [server, ticket, method, code] = values;
    std::map<std::string, std::string> fields{{method == "recovery" ? "recovery_code" : "code", code}};
    return AnswerOf(app.core().SecondStep(server, ticket, fields, platform_info::kDeviceName));
  });
}

}  // namespace orvy::shell
