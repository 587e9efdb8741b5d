// The user's account (e-mail, birth date, terms, reports, password reset, deletion, the
// export of its data, the server's own pages), the service's and a guild's administration
// (reports, suspensions, upload matches, name effects, translation allowances, delisting,
// custom links), community features (rules, invites, discovery, previews of listed guilds)
// and the engineering screen (environments and the log file).
#include <algorithm>
#include <ctime>

#include "common/text.h"
#include "core/core.h"
#include "shell/ops/binder.h"
#include "shell/ops/rest_row.h"
#include "shell/ops/save_file.h"

namespace orvy::shell::ops {

namespace {

// Today in the local time zone, as YYYY-MM-DD.
std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would share one between operations
  // running at the same time on worker threads.
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

// The export is asked for first, then where to keep it.
Result<bool> ExportAccount(const Context& c) {
  // When the request fails the call ends here, so the user is not asked where to keep data that
  // never arrived.
  Result<std::string> data = c.core->REST("GET", "/api/v1/account/export");
  if (!data.ok()) return data.error();
  // A cancelled dialog comes back as false and not as an error, so the page can tell it from a
  // failure.
  return SaveToFile(c, "orvy-data-" + LocalDate() + ".json", *data);
}

// A page of the server ("/..."), opened in the browser.
Status OpenServerPage(const Context& c, const std::string& server, const std::string& page) {
  // rfind with position 0 tests only the start, so "/terms" passes while "", "terms" and "//terms"
  // are refused. The page is appended to the base as it is, and its leading slash is what keeps it
  // apart from the host name.
  if (page.rfind('/', 0) != 0 || page.rfind("//", 0) == 0) return Error("invalid page");
  // An empty server means the one in use. Either way the address is normalised before the page is
  // joined on, and a failure there ends the call before anything is opened.
  Result<std::string> base = core::NormalizeServerURL(server.empty() ? c.core->BaseURL() : server);
  if (!base.ok()) return base.error();
  // What the browser does with it is not ours to report.
  if (c.open_external) (void)c.open_external(*base + page);
  return Ok();
}

Json EnvironmentOf(const Context& c, const std::string& name) {
  return Json{{"name", name}, {"server", c.core->EnvironmentServer(name)}};
}

// These calls run hand-written code instead of a compiled request row. The names in braces follow
// the lambda's parameters after the context, in the same order, and the texts describe the call
// and its result, so a changed lambda needs them changed too.
void AddAccountCalls(Registry& r) {
  r.Add(Bind("SetBirthDate", {"birth_date", "password"},
             "PUT /api/v1/account/birth-date {\"birth_date\", \"password\"} (Core.SetBirthDate)", "answer",
             [](const Context& c, std::string birth_date, std::string password) {
               return AsAnswer(c.core->SetBirthDate(birth_date, password));
             }));
  r.Add(Bind("RequestPasswordReset", {"server", "email"},
             "a password reset on that server (Core.RequestPasswordReset), the e-mail trimmed", "none",
             [](const Context& c, std::string server, std::string email) {
               return c.core->RequestPasswordReset(server, TrimSpace(email));
             }));
  r.Add(Bind("ConfirmPasswordReset", {"server", "email", "code", "password"},
             "the reset's new password on that server (Core.ConfirmPasswordReset), the e-mail and the code trimmed",
             "none",
             [](const Context& c, std::string server, std::string email, std::string code, std::string password) {
               // The e-mail and the code lose the blanks at their ends, but the password goes
               // through untouched, as a blank there may be a character the user chose.
               return c.core->ConfirmPasswordReset(server, TrimSpace(email), TrimSpace(code), password);
             }));
  r.Add(Bind("DeleteAccount", {"password"}, "deletes the account and ends the session (Core.DeleteAccount)", "none",
             [](const Context& c, std::string password) { return c.core->DeleteAccount(password); }));
  r.Add(Bind("ExportAccount", {},
             "GET /api/v1/account/export, then the save dialog proposing \"orvy-data-YYYY-MM-DD.json\" (local "
             "date), then the answer's bytes replace the chosen file (mode 0600)",
             "boolean: false when the dialog was cancelled", [](const Context& c) { return ExportAccount(c); }));
  r.Add(Bind("OpenServerPage", {"server", "page"},
             "the server (the current one when empty), normalised, followed by the page (\"/...\", not \"//...\", "
             "else \"invalid page\") is opened in the browser",
             "none",
             [](const Context& c, std::string server, std::string page) { return OpenServerPage(c, server, page); }));
}

void AddEngineering(Registry& r) {
  r.Add(Bind("Environment", {}, "the current environment and its fixed server (empty for production)",
             "object {\"name\", \"server\"}",
             [](const Context& c) { return EnvironmentOf(c, c.core->Environment()); }));
  r.Add(Bind("Environments", {}, "production, then each test environment in byte order, with its fixed server",
             "list of objects {\"name\", \"server\"}", [](const Context& c) {
               // Json::array is spelled out so that the result is a list holding one object, to
               // which the test environments are then added. Production is written by hand and
               // stays first, outside the sort.
               Json all = Json::array({Json{{"name", "production"}, {"server", ""}}});
               std::vector<std::string> names = c.core->TestEnvironments();
               // The order is that of the bytes, so capitals come before small letters: "Zeta"
               // stands before "alpha".
               std::sort(names.begin(), names.end());
               for (const std::string& name : names) all.push_back(EnvironmentOf(c, name));
               return all;
             }));
  // The page reloads itself after a switch and boots again.
  r.Add(Bind("SwitchEnvironment", {"name"}, "leaves any voice call, then Core.SwitchEnvironment", "none",
             [](const Context& c, std::string name) -> Status {
               // Voice is left before Core changes environment. If the switch then fails, the call
               // has ended all the same.
               if (c.leave_voice) c.leave_voice();
               Result<bool> switched = c.core->SwitchEnvironment(name);
               if (!switched.ok()) return switched.error();
               return Ok();
             }));
  r.Add(Bind("LogFile", {}, "the log file's path, empty when this system keeps none", "text",
             [](const Context& c) { return c.log_path; }));
  r.Add(Bind("RevealLog", {}, "shows the log file in the file manager (\"this system keeps no log file\" without one)",
             "none", [](const Context& c) -> Status {
               // The missing file is checked first, so a system without a log gets this answer
               // whether or not the file manager hook is set.
               if (c.log_path.empty()) return Error("this system keeps no log file");
               if (!c.reveal_file) return Error("the app is not ready yet");
               return c.reveal_file(c.log_path);
             }));
}

// Each row is one request: the parameters in the order the page passes them, the method, and the
// path, whose {name} parts are filled from the parameter of that name. F("email") sends that
// argument under its own name, while F("user_id", "user") sends the argument user as user_id. Rows
// ending in Answer hand the server's reply to the page, and those ending in None give it no
// result. The parameter order is part of the page's contract, so changing it breaks callers even
// when the request stays the same.
void AddAccountRows(Registry& r) {
  r.Add(Compile(Rest("Account", {}, "GET", "/api/v1/account").Answer()));
  r.Add(Compile(Rest("SetEmail", {Text("email"), Text("password")}, "PUT", "/api/v1/account/email")
                    .Object({F("email"), F("password")})
                    .Answer()));
  r.Add(Compile(Rest("ResendEmailCode", {}, "POST", "/api/v1/account/email/resend").None()));
  r.Add(Compile(
      Rest("VerifyEmail", {Trimmed("code")}, "POST", "/api/v1/account/email/verify").Object({F("code")}).Answer()));
  r.Add(
      Compile(Rest("AcceptTerms", {Text("version")}, "PUT", "/api/v1/account/terms").Object({F("version")}).Answer()));
  // The update mark of the legal texts the user has been shown.
  r.Add(
      Compile(Rest("LegalSeen", {Text("updated")}, "PUT", "/api/v1/account/legal-seen").Object({F("updated")}).None()));
  // The page's argument is called on and the server's field show_last_seen. The body holds just
  // this field, so a PATCH leaves the other settings unmentioned.
  r.Add(
      Compile(Rest("SetShowLastSeen", {Bool("on")}, "PATCH", "/api/v1/me").Object({F("show_last_seen", "on")}).None()));
  // Whether the paid plan shows on the profile.
  r.Add(Compile(Rest("SetShowUvo", {Bool("on")}, "PATCH", "/api/v1/me").Object({F("show_uvo", "on")}).None()));
  r.Add(Compile(Rest("GetUser", {Id("user")}, "GET", "/api/v1/users/{user}").Answer()));
  // A report is about a message or, when none is given, about a user: never both.
  r.Add(Compile(Rest("Report", {Id("message"), Id("user"), Text("reason"), Text("details")}, "POST", "/api/v1/reports")
                    .Object({F("reason"), F("details"), FirstGiven({F("message_id", "message"), F("user_id", "user")})})
                    .None()));
}

// The name effect rows come in pairs with the same arguments and body; only the path tells a
// guild's own administration from the service's under /admin. A change to one of a pair has to be
// weighed for the other.
void AddAdministration(Registry& r) {
  const std::string member = "/api/v1/guilds/{guild}/members/{user}/name-effect";
  const std::string admin_member = "/api/v1/admin/guilds/{guild}/members/{user}/name-effect";
  // The new owner's id travels in the body as user_id, not in the path. An empty reason is left
  // out, so user_id is then the only field.
  r.Add(Compile(Rest("TransferGuild", {Id("guild"), Id("user"), Text("reason")}, "PUT", "/api/v1/guilds/{guild}/owner")
                    .Object({F("user_id", "user"), F("reason", Omit::empty)})
                    .None()));
  r.Add(
      Compile(Rest("SetMemberNameEffect", {Id("guild"), Id("user"), Text("effect"), Int("duration_ms")}, "PUT", member)
                  .Object({F("effect"), F("duration_ms")})
                  .Answer()));
  r.Add(Compile(Rest("ClearMemberNameEffect", {Id("guild"), Id("user")}, "DELETE", member).Answer()));
  r.Add(
      Compile(Rest("SetNameEffect", {Id("guild"), Id("user"), Text("effect"), Int("duration_ms")}, "PUT", admin_member)
                  .Object({F("effect"), F("duration_ms")})
                  .Answer()));
  r.Add(Compile(Rest("ClearNameEffect", {Id("guild"), Id("user")}, "DELETE", admin_member).Answer()));
  // The characters a month the guild may have translated.
  r.Add(Compile(
      Rest("SetGuildTranslation", {Id("guild"), Int("chars")}, "PUT", "/api/v1/admin/guilds/{guild}/translation")
          .Object({F("chars")})
          .Answer()));

  // The status has no Omit rule, so it is part of the query even when empty, unlike the offset and
  // q of AdminGuilds.
  r.Add(Compile(Rest("AdminReports", {Text("status")}, "GET", "/api/v1/admin/reports")
                    .Query(QMark::always, {Q("status")})
                    .Answer()));
  // An empty account action is none.
  r.Add(Compile(Rest("AdminResolve",
                     {Id("report"), Bool("remove_message"), Bool("reset_profile"), Text("account"), Text("reason")},
                     "POST", "/api/v1/admin/reports/{report}/resolve")
                    .Object({F("remove_message"), F("reset_profile"), F("account"), F("reason")})
                    .None()));
  r.Add(Compile(Rest("AdminSuspensions", {}, "GET", "/api/v1/admin/suspensions").Answer()));
  r.Add(Compile(Rest("AdminUnsuspend", {Id("user")}, "DELETE", "/api/v1/admin/suspensions/{user}").None()));
  r.Add(Compile(Rest("AdminUploadMatches", {Text("status")}, "GET", "/api/v1/admin/upload-matches")
                    .Query(QMark::always, {Q("status")})
                    .Answer()));
  r.Add(Compile(Rest("AdminResolveUploadMatch", {Id("match"), Bool("suspend"), Text("note")}, "POST",
                     "/api/v1/admin/upload-matches/{match}/resolve")
                    .Object({F("suspend"), F("note")})
                    .None()));
  r.Add(Compile(Rest("AdminDelisted", {}, "GET", "/api/v1/admin/discovery").Answer()));
  r.Add(Compile(Rest("AdminSetDelisted", {Id("guild"), Bool("blocked"), Text("reason")}, "PUT",
                     "/api/v1/admin/guilds/{guild}/discovery")
                    .Object({F("blocked"), F("reason")})
                    .Answer()));
  r.Add(Compile(Rest("AdminVanity", {Trimmed("code")}, "GET", "/api/v1/admin/vanity/{code}").Answer()));
  // An empty invite takes the link back.
  r.Add(Compile(Rest("AdminTakeVanity", {Trimmed("code"), Text("reason"), Trimmed("invite")}, "POST",
                     "/api/v1/admin/vanity/{code}/take")
                    .Object({F("reason"), F("invite")})
                    .None()));
  // The page gives q before offset, but the query follows the order listed here. With q "chess"
  // and offset 50 both are sent; with an empty q and offset 0 neither is.
  r.Add(Compile(Rest("AdminGuilds", {Text("q"), Int("offset")}, "GET", "/api/v1/admin/guilds")
                    .Query(QMark::always, {Q("offset", Omit::not_positive), Q("q", Omit::empty)})
                    .Answer()));
  r.Add(Compile(Rest("AdminChannel", {Trimmed("channel")}, "GET", "/api/v1/admin/channels/{channel}").Answer()));
}

void AddCommunity(Registry& r) {
  const std::string g = "/api/v1/guilds/{guild}";
  r.Add(Compile(Rest("SetRules", {Id("guild"), Texts("rules"), Bool("required")}, "PUT", g + "/rules")
                    .Object({F("rules"), F("required")})
                    .Answer()));
  // The version is the rules' update time that the page showed.
  r.Add(Compile(
      Rest("AcceptRules", {Id("guild"), Int("version")}, "POST", g + "/rules/accept").Object({F("version")}).None()));
  r.Add(Compile(Rest("GuildInvites", {Id("guild")}, "GET", g + "/invites").Answer()));
  r.Add(Compile(Rest("RevokeInvite", {Text("code")}, "DELETE", "/api/v1/invites/{code}").None()));
  r.Add(Compile(Rest("InvitePreview", {Trimmed("code")}, "GET", "/api/v1/invites/{code}").Answer()));
  // Each text filter is left out when empty, and the offset when it is 0 or less, so a search with
  // nothing but q "go" sends q alone.
  r.Add(Compile(
      Rest("Discover", {Text("q"), Text("category"), Text("language"), Int("offset")}, "GET", "/api/v1/discover")
          .Query(QMark::always, {Q("category", Omit::empty), Q("language", Omit::empty),
                                 Q("offset", Omit::not_positive), Q("q", Omit::empty)})
          .Answer()));
  // None of the four settings has an Omit rule, so the body states them all each time: turning
  // discoverable off also sends the category, tags and language the page passed.
  r.Add(Compile(Rest("SetDiscovery",
                     {Id("guild"), Bool("discoverable"), Text("category"), Texts("tags"), Text("language")}, "PUT",
                     g + "/discovery")
                    .Object({F("discoverable"), F("category"), F("tags"), F("language")})
                    .Answer()));
  r.Add(Compile(Rest("PreviewGuild", {Id("guild")}, "PUT", g + "/preview")
                    .Query(QMark::when_any, {QConst("capabilities", "lazy_members")})
                    .Answer()));
  r.Add(Compile(Rest("EndPreview", {Id("guild")}, "DELETE", g + "/preview").None()));
  // Object without fields makes the body an empty JSON object, where EndPreview above sends no
  // body.
  r.Add(Compile(Rest("JoinListed", {Id("guild")}, "POST", g + "/join").Object().Answer()));
  // Three methods on one path read, set and remove the guild's custom link, and each hands its
  // reply to the page.
  r.Add(Compile(Rest("GuildVanity", {Id("guild")}, "GET", g + "/vanity").Answer()));
  r.Add(Compile(Rest("SetVanity", {Id("guild"), Text("code")}, "PUT", g + "/vanity").Object({F("code")}).Answer()));
  r.Add(Compile(Rest("DeleteVanity", {Id("guild")}, "DELETE", g + "/vanity").Answer()));
}

}  // namespace

// The helpers only add rows and read nothing back from the registry, so none depends on another
// having run first. A new group has to be called here as well.
void AddAccountOperations(Registry& r) {
  AddAccountRows(r);
  AddAccountCalls(r);
  AddEngineering(r);
  AddAdministration(r);
  AddCommunity(r);
}

}  // namespace orvy::shell::ops
