// Communities (guilds) and their structure: guilds, their pictures and landing channel,
// roles, members, kicks, bans and time-outs, the audit log, channels, categories, invites,
// and the user's own profile basics.
#include "shell/ops/rest_row.h"

namespace orvy::shell::ops {

namespace {

// Each row lists the page's arguments in the order they are passed, then the method and route. A
// name in braces in the route matches an argument's name, and the other arguments go into the body
// or query, so renaming an argument means changing every place in its row that uses it.
void AddGuilds(Registry& r) {
  const std::string g = "/api/v1/guilds/{guild}";
  r.Add(Compile(
      Rest("CreateGuild", {Text("name"), Text("locale")}, "POST", "/api/v1/guilds").Object({F("name"), F("locale")}).Answer()));
  // The page asks first for a preview (true, no name), then imports with the chosen name.
  r.Add(Compile(Rest("ImportGuild", {Text("template"), Text("name"), Bool("preview")}, "POST", "/api/v1/guilds/import")
                    .Object({F("template"), F("name"), F("preview")})
                    .Answer()));
  // The code becomes part of the route, so it is taken as Trimmed: white space around a pasted
  // code stays out of the address.
  r.Add(Compile(Rest("JoinGuild", {Trimmed("code")}, "POST", "/api/v1/invites/{code}/join").Answer()));
  // Neither field has an Omit rule, so both go each time. A page that changes only the name must
  // pass the present description as well: "Den" and "" send an empty description, not an unchanged
  // one.
  r.Add(Compile(Rest("UpdateGuild", {Id("guild"), Text("name"), Text("description")}, "PATCH", g)
                    .Object({F("name"), F("description")})
                    .Answer()));
  // With two names, F takes the body's key first and the page's argument second: "level" goes out
  // as "default_notifications". This row shares its route and method with UpdateGuild and differs
  // only in the keys it sends.
  r.Add(Compile(Rest("SetGuildDefaultNotifications", {Id("guild"), Text("level")}, "PATCH", g)
                    .Object({F("default_notifications", "level")})
                    .Answer()));
  // The picture is the request's body itself, not a field of a JSON object.
  r.Add(Compile(Rest("SetGuildIcon", {Id("guild"), Picture("picture")}, "PUT", g + "/icon").PictureBody("picture").Answer()));
  r.Add(Compile(
      Rest("SetGuildBanner", {Id("guild"), Picture("picture")}, "PUT", g + "/banner").PictureBody("picture").Answer()));
  r.Add(Compile(Rest("ClearGuildBanner", {Id("guild")}, "DELETE", g + "/banner").Answer()));
  // The landing channel goes also when empty; "landing_force" only when true.
  r.Add(Compile(Rest("SetGuildLanding", {Id("guild"), Id("channel"), Bool("force")}, "PATCH", g)
                    .Object({F("landing_channel_id", "channel"), F("landing_force", "force", Omit::empty)})
                    .Answer()));
  // "dada": whether the war cry may be used in the guild.
  r.Add(Compile(Rest("SetGuildDada", {Id("guild"), Bool("on")}, "PATCH", g).Object({F("dada", "on")}).Answer()));
  r.Add(Compile(Rest("SetGuildShowFire", {Id("guild"), Bool("on")}, "PATCH", g).Object({F("show_fire", "on")}).Answer()));
  r.Add(Compile(Rest("GuildBans", {Id("guild")}, "GET", g + "/bans").Answer()));
  // The body here is an object without fields, unlike rows that name no body at all.
  r.Add(Compile(Rest("LeaveGuild", {Id("guild")}, "POST", g + "/leave").Object().None()));
  // An empty reason leaves no field, and ObjectOrNone then sends no body rather than an empty
  // object.
  r.Add(Compile(Rest("DeleteGuild", {Id("guild"), Text("reason")}, "DELETE", g)
                    .ObjectOrNone({F("reason", Omit::empty)})
                    .None()));
  // The query's order is its own, not that of the arguments. With "before" and "action" empty and
  // a limit of 50, only the limit goes; with a limit of 0 as well, nothing is left and the
  // question mark goes too.
  r.Add(Compile(Rest("AuditLog", {Id("guild"), Text("before"), Text("action"), Int("limit")}, "GET", g + "/audit-log")
                    .Query(QMark::when_any,
                           {Q("action", Omit::empty), Q("before", Omit::empty), Q("limit", Omit::not_positive)})
                    .Answer()));
}

// The member route serves role changes, kicks and, with a suffix, time-outs. Bans have a route of
// their own under the guild.
void AddRolesAndMembers(Registry& r) {
  const std::string member = "/api/v1/guilds/{guild}/members/{user}";
  // Whole makes the page's object the body as it stands; Object({F("role")}) would put it one
  // level down, under a "role" key. The keys inside are not checked in this row, so a new role
  // setting needs no change here.
  r.Add(Compile(
      Rest("CreateRole", {Id("guild"), Obj("role")}, "POST", "/api/v1/guilds/{guild}/roles").Whole("role").Answer()));
  r.Add(Compile(Rest("UpdateRole", {Id("role"), Obj("changes")}, "PATCH", "/api/v1/roles/{role}").Whole("changes").Answer()));
  // Same route and method as UpdateRole, but the page can change nothing except the permissions
  // through it. They travel as text, not as a JSON number.
  r.Add(Compile(Rest("UpdateEveryoneRole", {Id("role"), Text("permissions")}, "PATCH", "/api/v1/roles/{role}")
                    .Object({F("permissions")})
                    .Answer()));
  // The order is carried by the list itself, so the ids must stay in the order the page gave them.
  r.Add(Compile(Rest("ReorderRoles", {Id("guild"), Texts("role_ids")}, "PATCH", "/api/v1/guilds/{guild}/roles")
                    .Object({F("role_ids")})
                    .None()));
  r.Add(Compile(Rest("DeleteRole", {Id("role")}, "DELETE", "/api/v1/roles/{role}").None()));
  // No Omit rule here: an empty list is sent as an empty list, which is different from leaving the
  // key out.
  r.Add(Compile(
      Rest("SetMemberRoles", {Id("guild"), Id("user"), Texts("role_ids")}, "PATCH", member).Object({F("role_ids")}).Answer()));
  // A reason goes only when there is one; else no body at all.
  r.Add(Compile(Rest("KickMember", {Id("guild"), Id("user"), Text("reason")}, "DELETE", member)
                    .ObjectOrNone({F("reason", Omit::empty)})
                    .None()));
  r.Add(Compile(
      Rest("BanMember", {Id("guild"), Id("user"), Text("reason")}, "PUT", "/api/v1/guilds/{guild}/bans/{user}")
          .ObjectOrNone({F("reason", Omit::empty)})
          .None()));
  r.Add(Compile(
      Rest("UnbanMember", {Id("guild"), Id("user"), Text("reason")}, "DELETE", "/api/v1/guilds/{guild}/bans/{user}")
          .ObjectOrNone({F("reason", Omit::empty)})
          .None()));
  // Unlike the others, a time-out always sends its reason.
  r.Add(Compile(
      Rest("TimeoutMember", {Id("guild"), Id("user"), Int("duration_ms"), Text("reason")}, "PUT", member + "/timeout")
          .Object({F("duration_ms"), F("reason")})
          .Answer()));
  // Same address as TimeoutMember; only the method tells ending from starting. The reason is
  // optional again here.
  r.Add(Compile(Rest("EndTimeout", {Id("guild"), Id("user"), Text("reason")}, "DELETE", member + "/timeout")
                    .ObjectOrNone({F("reason", Omit::empty)})
                    .None()));
}

// Changes to an existing channel or category use the two routes below, while creating one goes
// through the guild's route, as the new item has no id yet.
void AddChannels(Registry& r) {
  const std::string ch = "/api/v1/channels/{channel}";
  const std::string cat = "/api/v1/categories/{category}";
  // "" and "0" both mean no category here.
  r.Add(Compile(Rest("CreateChannel", {Id("guild"), Text("kind"), Text("name"), Id("category"), Bool("announcement")},
                     "POST", "/api/v1/guilds/{guild}/channels")
                    .Object({F("kind"), F("name"), F("announcement"), F("category_id", "category", Omit::empty_or_zero)})
                    .Answer()));
  // Name and topic go together, so the page passes both even when one is unchanged. SetSlowMode
  // and MoveChannel patch the same address without these keys.
  r.Add(Compile(Rest("UpdateChannel", {Id("channel"), Text("name"), Text("topic")}, "PATCH", ch)
                    .Object({F("name"), F("topic")})
                    .None()));
  // An interval of 0 is sent like any other, because the field has no Omit rule.
  r.Add(Compile(Rest("SetSlowMode", {Id("channel"), Int("interval")}, "PATCH", ch).Object({F("slowmode", "interval")}).None()));
  // Here "0" does go: it takes the channel out of its category; "" leaves it where it is.
  r.Add(Compile(Rest("MoveChannel", {Id("channel"), Id("category"), Int("position")}, "PATCH", ch)
                    .Object({F("position"), F("category_id", "category", Omit::empty)})
                    .None()));
  r.Add(Compile(Rest("DeleteChannel", {Id("channel")}, "DELETE", ch).None()));
  // The service's answer is not passed on, unlike CreateChannel's, so the page has to learn the
  // new category's id some other way.
  r.Add(Compile(
      Rest("CreateCategory", {Id("guild"), Text("name")}, "POST", "/api/v1/guilds/{guild}/categories").Object({F("name")}).None()));
  r.Add(Compile(Rest("RenameCategory", {Id("category"), Text("name")}, "PATCH", cat).Object({F("name")}).None()));
  // Position 0 is a real place and is sent.
  r.Add(Compile(Rest("MoveCategory", {Id("category"), Int("position")}, "PATCH", cat).Object({F("position")}).None()));
  r.Add(Compile(Rest("DeleteCategory", {Id("category")}, "DELETE", cat).None()));
  // The two limits and "never_expires" go each time, even when the flag makes the expiry
  // pointless; this row does not check them against each other. An empty channel leaves
  // "channel_id" out.
  r.Add(Compile(Rest("CreateInvite",
                     {Id("guild"), Id("channel"), Int("max_uses"), Int("expires_in_ms"), Bool("never_expires")}, "POST",
                     "/api/v1/guilds/{guild}/invites")
                    .Object({F("max_uses"), F("expires_in_ms"), F("never_expires"),
                             F("channel_id", "channel", Omit::empty)})
                    .Answer()));
}

// These routes end in "me" and hold no user id, so the rows act on the signed-in account only.
void AddProfileBasics(Registry& r) {
  r.Add(Compile(Rest("UpdateProfile", {Text("display_name")}, "PATCH", "/api/v1/me").Object({F("display_name")}).Answer()));
  // The page sends an empty current password when the account has none yet.
  r.Add(Compile(Rest("ChangePassword", {Text("current"), Text("new")}, "PATCH", "/api/v1/me")
                    .Object({Nested("password", {F("current"), F("new")})})
                    .None()));
  // As with the guild pictures, the body is the picture alone.
  r.Add(Compile(Rest("SetAvatar", {Picture("picture")}, "PUT", "/api/v1/me/avatar").PictureBody("picture").Answer()));
}

}  // namespace

// The groups share nothing but the registry, so their order only decides the order in which the
// operations are added.
void AddCommunityOperations(Registry& r) {
  AddGuilds(r);
  AddRolesAndMembers(r);
  AddChannels(r);
  AddProfileBasics(r);
}

}  // namespace orvy::shell::ops
