// The first page operations the page calls once it has loaded: its language, then Boot,
// which starts the session and hands over the links that came before the page could listen.
#include <utility>

#include "shell/app.h"

namespace orvy::shell {

Json App::Boot() {
  updates_.Start();
  core::LoadedConfig loaded = core_->LoadConfig();
  if (loaded.has_token) core_->StartGateway();
  std::string invite, app;
  {
    std::lock_guard lock(mu_);
    invite = std::exchange(pending_invite_, {});
    app = std::exchange(pending_app_, {});
  }
  std::string env = core_->Environment();
  return Json{{"server_url", loaded.base_url},         {"has_token", loaded.has_token},
              {"pending_invite", invite},               {"pending_app", app},
              {"environment", env},                     {"environment_server", core_->EnvironmentServer(env)}};
}

void App::ShowMain() {
  platform::Window* w = main_win_.load();
  if (w == nullptr) return;
  w->Show();
  w->Unminimise();
  w->Focus();
}

// The language goes with every request. A tray menu would be relabelled here too; this
// desktop has none.
void App::SetLanguage(std::string lang) { core_->SetLanguage(std::move(lang)); }

void AddBootOperations(Operations& ops) {
  ops.Add("Boot", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("Boot", args, 0));
    return JsonText(app.Boot());
  });
  ops.Add("ShowMain", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("ShowMain", args, 0));
    app.ShowMain();
    return std::string();
  });
  ops.Add("SetLanguage", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("SetLanguage", args, 1));
    auto lang = TextArg("SetLanguage", args, 0);
    if (!lang.ok()) return lang.error();
    app.SetLanguage(std::move(*lang));
    return std::string();
  });
}

}  // namespace orvy::shell
