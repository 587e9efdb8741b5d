// The user's account (e-mail, birth date, terms, reports, password reset, deletion, the
// export of its data, the server's own pages), the service's and a guild's administration
// (reports, suspensions, upload matches, name effects, translation allowances, delisting,
// custom links), community features (rules, invites, discovery, previews of listed guilds)
// and the engineering screen (environments and the log file).
#include "shell/ops/rest_row.h"

namespace orvy::shell::ops {

namespace {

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

void AddAdministration(Registry& r) {
  const std::string member = "/api/v1/guilds/{guild}/members/{user}/name-effect";
  const std::string admin_member = "/api/v1/admin/guilds/{guild}/members/{user}/name-effect";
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
  r.Add(Compile(
      Rest("Discover", {Text("q"), Text("category"), Text("language"), Int("offset")}, "GET", "/api/v1/discover")
          .Query(QMark::always, {Q("category", Omit::empty), Q("language", Omit::empty),
                                 Q("offset", Omit::not_positive), Q("q", Omit::empty)})
          .Answer()));
  r.Add(Compile(Rest("SetDiscovery",
                     {Id("guild"), Bool("discoverable"), Text("category"), Texts("tags"), Text("language")}, "PUT",
                     g + "/discovery")
                    .Object({F("discoverable"), F("category"), F("tags"), F("language")})
                    .Answer()));
  r.Add(Compile(Rest("PreviewGuild", {Id("guild")}, "PUT", g + "/preview")
                    .Query(QMark::when_any, {QConst("capabilities", "lazy_members")})
                    .Answer()));
  r.Add(Compile(Rest("EndPreview", {Id("guild")}, "DELETE", g + "/preview").None()));
  r.Add(Compile(Rest("JoinListed", {Id("guild")}, "POST", g + "/join").Object().Answer()));
  r.Add(Compile(Rest("GuildVanity", {Id("guild")}, "GET", g + "/vanity").Answer()));
  r.Add(Compile(Rest("SetVanity", {Id("guild"), Text("code")}, "PUT", g + "/vanity").Object({F("code")}).Answer()));
  r.Add(Compile(Rest("DeleteVanity", {Id("guild")}, "DELETE", g + "/vanity").Answer()));
}

}  // namespace

void AddAccountOperations(Registry& r) {
  AddAccountRows(r);
  AddAdministration(r);
  AddCommunity(r);
}

}  // namespace orvy::shell::ops
