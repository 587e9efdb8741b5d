// The page's sign-in with a password and its second step. Each names the server the user
// typed; a sign-in that yields a token makes it the current session and starts the gateway.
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
  ops.Add("Hello", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("Hello", args, 1));
    auto server = TextArg("Hello", args, 0);
    if (!server.ok()) return server.error();
    return app.core().Hello(*server);
  });
  ops.Add("Login", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("Login", args, 3));
    auto server = TextArg("Login", args, 0);
    auto user = TextArg("Login", args, 1);
    auto password = TextArg("Login", args, 2);
    for (auto* r : {&server, &user, &password}) {
      if (!r->ok()) return r->error();
    }
    return AnswerOf(app.core().Login(*server, *user, *password, platform_info::kDeviceName));
  });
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
