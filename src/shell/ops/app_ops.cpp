// Bot apps (a developer's own, the public directory and its review, apps added to a
// community), running their commands and answering their message cards and forms, a
// channel's shared player, webhooks, and opening the links that app messages carry.
#include "shell/ops/binder.h"
#include "shell/ops/links.h"
#include "shell/ops/rest_row.h"

namespace orvy::shell::ops {

namespace {

// The rows for a single app share one base path, to which a segment for the picture, token, secret
// or listing is added. The /admin rows at the end spell out their own path.
void AddApps(Registry& r) {
  const std::string app = "/api/v1/apps/{app}";
  r.Add(Compile(Rest("MyApps", {}, "GET", "/api/v1/apps").Answer()));
  r.Add(Compile(Rest("CreateApp", {Text("name")}, "POST", "/api/v1/apps").Object({F("name")}).Answer()));
  r.Add(Compile(Rest("GetApp", {Id("app")}, "GET", app).Answer()));
  // The changes object is the request body itself and not a field in it: {"name": "Bo"} is sent
  // just as it stands, so this row does not decide which keys may change.
  r.Add(Compile(Rest("UpdateApp", {Id("app"), Obj("changes")}, "PATCH", app).Whole("changes").Answer()));
  r.Add(Compile(Rest("DeleteApp", {Id("app")}, "DELETE", app).None()));
  // The picture's kind is the last segment; nothing else may take its place.
  auto kind = [] { return OneOf("kind", {"icon", "mark"}, "unknown picture"); };
  // The kind is checked and then used as the last path segment: "icon" for app 7 gives
  // /api/v1/apps/7/icon, while "token", which would land on the path of ResetAppToken, is refused
  // with "unknown picture".
  r.Add(Compile(Rest("SetAppImage", {Id("app"), kind(), Picture("picture")}, "PUT", app + "/{kind}")
                    .PictureBody("picture")
                    .Answer()));
  r.Add(Compile(Rest("ClearAppImage", {Id("app"), kind()}, "DELETE", app + "/{kind}").Answer()));
  r.Add(Compile(Rest("ResetAppToken", {Id("app")}, "POST", app + "/token").Answer()));
  r.Add(Compile(Rest("ResetAppSecret", {Id("app")}, "POST", app + "/secret").Answer()));
  r.Add(Compile(
      Rest("SetAppListing", {Id("app"), Bool("listed")}, "PUT", app + "/listing").Object({F("listed")}).Answer()));
  // The word directory stands where GetApp has its id. An empty q and an offset of 0 or less are
  // left out of the query.
  r.Add(Compile(Rest("AppDirectory", {Text("q"), Int("offset")}, "GET", "/api/v1/apps/directory")
                    .Query(QMark::always, {Q("offset", Omit::not_positive), Q("q", Omit::empty)})
                    .Answer()));
  r.Add(Compile(
      Rest("AdminApps", {Text("listing")}, "GET", "/api/v1/admin/apps").Query(QMark::always, {Q("listing")}).Answer()));
  r.Add(Compile(
      Rest("AdminAppListing", {Id("app"), Text("status"), Text("reason")}, "PUT", "/api/v1/admin/apps/{app}/listing")
          .Object({F("status"), F("reason")})
          .Answer()));
  r.Add(Compile(Rest("AdminAppFeatured", {Id("app"), Bool("featured")}, "PUT", "/api/v1/admin/apps/{app}/featured")
                    .Object({F("featured")})
                    .Answer()));
}

void AddGuildAppsAndCommands(Registry& r) {
  const std::string guild_app = "/api/v1/guilds/{guild}/apps/{app}";
  r.Add(Compile(Rest("GuildApps", {Id("guild")}, "GET", "/api/v1/guilds/{guild}/apps").Answer()));
  r.Add(Compile(
      Rest("AddGuildApp", {Id("guild"), Id("app"), Obj("settings")}, "PUT", guild_app).Whole("settings").Answer()));
  r.Add(Compile(Rest("RemoveGuildApp", {Id("guild"), Id("app")}, "DELETE", guild_app).None()));
  // The answers below are interaction results the page acts on itself.
  r.Add(Compile(Rest("ConfigureApp", {Id("guild"), Id("app")}, "POST", guild_app + "/configure").Object().Answer()));
  // The app goes into the body as app_id, since the path names only the channel. The options have
  // no Omit rule, so the field is there even for a command without any.
  r.Add(Compile(Rest("RunCommand", {Id("channel"), Id("app"), Text("name"), ObjOrEmpty("options")}, "POST",
                     "/api/v1/channels/{channel}/commands")
                    .Object({F("app_id", "app"), F("name"), F("options")})
                    .Answer()));
  // An empty list of values is left out: action "ok" with no values sends {"action_id": "ok"}, and
  // with the value "a" it sends {"action_id": "ok", "values": ["a"]}.
  r.Add(Compile(Rest("MessageAction", {Id("channel"), Id("message"), Text("action"), Texts("values")}, "POST",
                     "/api/v1/channels/{channel}/messages/{message}/actions")
                    .Object({F("action_id", "action"), F("values", Omit::empty)})
                    .Answer()));
  // The body is built as in MessageAction, but the interaction alone names the target, with no
  // channel or message.
  r.Add(Compile(Rest("ReplyAction", {Id("interaction"), Text("action"), Texts("values")}, "POST",
                     "/api/v1/interactions/{interaction}/actions")
                    .Object({F("action_id", "action"), F("values", Omit::empty)})
                    .Answer()));
  r.Add(Compile(
      Rest("SubmitForm", {Id("interaction"), ObjOrEmpty("values")}, "POST", "/api/v1/interactions/{interaction}/submit")
          .Object({F("values")})
          .Answer()));
  r.Add(Compile(Rest("PlayerAction", {Id("channel"), Obj("action")}, "POST", "/api/v1/channels/{channel}/player")
                    .Whole("action")
                    .Answer()));
}

// Listing and creating go through the guild. Once a webhook exists its own id is enough, so the
// other rows share the shorter path.
void AddWebhooks(Registry& r) {
  const std::string hook = "/api/v1/webhooks/{webhook}";
  r.Add(Compile(Rest("GuildWebhooks", {Id("guild")}, "GET", "/api/v1/guilds/{guild}/webhooks").Answer()));
  r.Add(Compile(
      Rest("CreateWebhook", {Id("guild"), Id("channel"), Text("name")}, "POST", "/api/v1/guilds/{guild}/webhooks")
          .Object({F("channel_id", "channel"), F("name")})
          .Answer()));
  r.Add(Compile(Rest("UpdateWebhook", {Id("webhook"), Obj("changes")}, "PATCH", hook).Whole("changes").Answer()));
  r.Add(Compile(Rest("DeleteWebhook", {Id("webhook")}, "DELETE", hook).None()));
  r.Add(Compile(Rest("ResetWebhookToken", {Id("webhook")}, "POST", hook + "/token").Answer()));
  r.Add(Compile(Rest("SetWebhookAvatar", {Id("webhook"), Picture("picture")}, "PUT", hook + "/avatar")
                    .PictureBody("picture")
                    .Answer()));
  r.Add(Compile(Rest("ClearWebhookAvatar", {Id("webhook")}, "DELETE", hook + "/avatar").Answer()));
}

// The context's hooks may be unset, so each is tested before it is called. Only a missing
// new_window_key is an error, as without it there would be no key to give back.
void AddLinks(Registry& r) {
  // Only web links and game launcher links leave the program; what the handler then does
  // is not reported.
  r.Add(Bind("OpenLink", {"url"},
             "a web link (http or https, with a host) or a game launcher link is opened outside; any other is "
             "refused with \"that link can't be opened\"",
             "none", [](const Context& c, std::string url) -> Status {
               // The link is judged before the hook is looked at, so a refused one gives the same
               // error whether or not open_external is set.
               if (!WebLink(url) && !SteamLink(url)) return Error("that link can't be opened");
               if (c.open_external) (void)c.open_external(url);
               return Ok();
             }));
  // The key names the window for CloseAppWindow; it comes back before the window is up.
  r.Add(Bind("OpenAppWindow", {"url"},
             "an https address with a host opens in an app window over the main window, apart from the page; any "
             "other is refused with \"that link can't be opened\"",
             "the window's key (24 lower-case hex digits)", [](const Context& c, std::string url) -> Result<std::string> {
               // This is narrower than OpenLink: plain http and game launcher links are refused,
               // because the address is shown in a window of the app itself.
               if (!AppWindowLink(url)) return Error("that link can't be opened");
               if (!c.new_window_key) return Error("the app is not ready yet");
               // The key is made before the window because open_sheet takes it as an argument. If
               // making it fails, the error goes to the page and nothing opens.
               Result<std::string> key = c.new_window_key();
               if (!key.ok()) return key;
               if (c.open_sheet) c.open_sheet(*key, url);
               return key;
             }));
  r.Add(Bind("CloseAppWindow", {"key"}, "closes the app window of that key; a key that names none does nothing",
             "none", [](const Context& c, std::string key) {
               if (c.close_sheet) c.close_sheet(key);
             }));
}

}  // namespace

void AddAppOperations(Registry& r) {
  AddApps(r);
  AddGuildAppsAndCommands(r);
  AddWebhooks(r);
  AddLinks(r);
}

}  // namespace orvy::shell::ops
