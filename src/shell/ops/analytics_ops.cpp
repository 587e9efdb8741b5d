// The page's side of analytics: its consent switches, and its own copy of the client, which
// runs with the app's key and plan and hands its items to the native client.
#include "shell/ops/binder.h"
#include "shell/desktop/services.h"

namespace orvy::shell::ops {

void AddAnalyticsOperations(Registry& r) {
  r.Add(Bind("AnalyticsStart", {}, "what the page's copy of the analytics client runs with",
             "object {\"release\", \"key\", \"plan\"}, with \"test\": \"1\" when ANALYTICS_TEST is \"1\"",
             [](const Context& c) { return c.analytics->PageStart(); }));
  r.Add(Bind("AnalyticsForward", {"items"}, "the page's analytics items, a JSON list, queued by the native client",
             "none, or the list's decoding error",
             [](const Context& c, std::string items) { return c.analytics->Forward(items); }));
  r.Add(Bind("AnalyticsConsent", {}, "the consent in force, read at once",
             "object {\"available\", \"ask\", \"usage\", \"diagnostics\"} of booleans", [](const Context& c) {
               AnalyticsChoice choice = c.analytics->Choice();
               return Json{{"available", choice.available},
                           {"ask", choice.ask},
                           {"usage", choice.usage},
                           {"diagnostics", choice.diagnostics}};
             }));
  r.Add(Bind("AnalyticsSetConsent", {"usage", "diagnostics"},
             "stores the user's choice; what it withdraws is dropped and its files deleted", "none",
             [](const Context& c, bool usage, bool diagnostics) { c.analytics->SetConsent(usage, diagnostics); }));
}

}  // namespace orvy::shell::ops
