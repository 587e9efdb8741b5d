// The page's operations of the running game and of sharing it as the user's activity. The
// game's share window is the table's (GameShareSource, beside ShareSources).
#include "shell/app.h"
#include "shell/operations.h"

namespace orvy::shell {

void AddActivityOperations(Operations& ops) {
  ops.Add(
      "RunningGame",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("RunningGame", args, 0));
        return JsonText(app.RunningGame());
      },
      {"args: none", "the game the game watcher found last", "result: {\"name\"[, \"icon\"]}, or null when none runs"});
  ops.Add(
      "ShareActivity",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("ShareActivity", args, 0));
        return JsonText(Json(LoadPrefs(app.prefs()).ShareActivity()));
      },
      {"args: none", "whether the running game goes to the service (\"share_activity\" of app.json, on when unset)",
       "result: a boolean"});
  ops.Add(
      "SetShareActivity",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("SetShareActivity", args, 1));
        if (!args[0].is_boolean()) return ops::ArgError("SetShareActivity", 0, "on", ops::MustBe("a boolean"));
        bool on = args[0].get<bool>();
        UpdatePrefs(app.prefs(), [on](AppPrefs& p) { p.SetShareActivity(on); });
        // The game watcher tells the service now rather than at its next tick.
        app.WakeActivity();
        return std::string();
      },
      {"args: on (boolean)", "stores \"share_activity\" and wakes the game watcher without waiting",
       "result: none"});
}

}  // namespace orvy::shell
