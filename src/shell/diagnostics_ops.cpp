// The page's operations of the diagnostics bundle, on App's client, engine and settings.
#include "shell/app.h"
#include "shell/desktop/diagnostics.h"
#include "shell/operations.h"

namespace orvy::shell {

namespace {

DiagnosticsSources SourcesOf(App& app) {
  // The lambdas hold app by reference and engine is a plain pointer, so the result must not
  // outlive app. A lambda reads its value when it is called, while log_path and started are taken
  // here and stay as they are now.
  DiagnosticsSources s;
  s.environment = [&app] { return app.core().Environment(); };
  s.server = [&app] { return app.core().BaseURL(); };
  s.update_state = [&app] { return app.updates().UpdateState(); };
  s.prefs = [&app] { return LoadPrefs(app.prefs()); };
  s.engine = &app.engine();
  s.consent = [&app] {
    AnalyticsChoice c = app.analytics().Choice();
    // The second half is the opposite of ask: while the choice still has to be asked for, it is
    // false.
    return std::pair<qeltanalytics::Consent, bool>{{c.usage, c.diagnostics}, !c.ask};
  };
  s.log_path = app.OpsContext().log_path;
  s.started = ProcessStarted();
  return s;
}

}  // namespace

void AddDiagnosticsOperations(Operations& ops) {
  ops.Add(
      "DiagnosticsAvailable",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("DiagnosticsAvailable", args, 0));
        return JsonText(Json(app.analytics().Choice().available));
      },
      {"args: none", "whether this build has an analytics app key to send a diagnostics bundle with",
       "result: a boolean"});
  ops.Add(
      "DiagnosticsShare",
      [](App& app, const Json& args) -> Result<std::string> {
        // The count is checked first because the code below indexes args[0] to args[2].
        ORVY_TRY(WantArgs("DiagnosticsShare", args, 3));
        Result<std::string> front = TextArg("DiagnosticsShare", args, 0);
        if (!front) return front.error();
        // This has to come before get<bool>() below, which relies on the value being a boolean.
        // The 1 is the argument's position counted from zero.
        if (!args[1].is_boolean()) return ops::ArgError("DiagnosticsShare", 1, "named", ops::MustBe("a boolean"));
        Result<std::string> message = TextArg("DiagnosticsShare", args, 2);
        if (!message) return message.error();
        // This only forwards to the analytics client, handing over its share of the cancel pointer
        // and leaving the deadline unchanged.
        qeltanalytics::ShareFn share = [&app](const qeltanalytics::Shared& s, CancelPtr cancel,
                                              std::chrono::steady_clock::time_point deadline) {
          return app.analytics().Share(s, std::move(cancel), deadline);
        };
        // Availability is read again for this call, so an earlier answer of "DiagnosticsAvailable"
        // is not relied on.
        Result<std::string> id = ShareDiagnosticsFront(SourcesOf(app), share, app.analytics().Choice().available,
                                                       *front, args[1].get<bool>(), *message);
        if (!id) return id.error();
        return JsonText(Json(*id));
      },
      {"args: front (text: {\"me\": {\"id\", \"username\", \"name\"}, \"window\"}), named (boolean), message (text)",
       "gathers the diagnostics bundle, names removed, and shares it within 45 s, the log halved on too_big",
       "result: the share id; errors \"diagnostics: unavailable\", \"failed\", \"offline\", \"too_big\", \"share_cap\""});
}

}  // namespace orvy::shell
