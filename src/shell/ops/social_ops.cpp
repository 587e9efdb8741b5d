// Friends and blocked users, group conversations, notification settings, the order of the
// user's communities, the lace, channel permission overrides, the application theme, a
// channel's showcase, and sending a picked GIF.
#include "shell/ops/binder.h"
#include "shell/ops/gif_client.h"
#include "shell/ops/rest_row.h"

namespace orvy::shell::ops {

namespace {

// A row ties an operation name to its arguments, a method and a path. Each {name} in the path is
// filled from the argument of the same name, and Object lists the arguments that travel in the
// body. RemoveFromGroup with conversation 12 and user 7, for example, becomes DELETE
// /api/v1/conversations/12/members/7. Renaming an argument therefore means renaming its slot or
// field too.
void AddPeople(Registry& r) {
  const std::string group = "/api/v1/conversations/{conversation}";
  r.Add(Compile(
      Rest("AddFriend", {Trimmed("username")}, "POST", "/api/v1/relationships").Object({F("username")}).Answer()));
  // The type is the page's, for example "blocked".
  r.Add(Compile(Rest("SetRelationship", {Id("user"), Text("type")}, "PUT", "/api/v1/relationships/{user}")
                    .Object({F("type")})
                    .Answer()));
  r.Add(Compile(Rest("RemoveRelationship", {Id("user")}, "DELETE", "/api/v1/relationships/{user}").None()));
  r.Add(Compile(Rest("AddToGroup", {Id("conversation"), Id("user")}, "PUT", group + "/members/{user}").None()));
  r.Add(Compile(Rest("RemoveFromGroup", {Id("conversation"), Id("user")}, "DELETE", group + "/members/{user}").None()));
  // This path has no {user} slot: the new owner travels in the body, where the argument user is
  // sent under the name user_id.
  r.Add(Compile(Rest("TransferGroup", {Id("conversation"), Id("user")}, "PUT", group + "/owner")
                    .Object({F("user_id", "user")})
                    .Answer()));
}

// Setting and resetting share one path and differ by method: PUT carries the new values in the
// body, DELETE needs nothing but the ids in the path.
void AddSettings(Registry& r) {
  const std::string ov = "/api/v1/channels/{channel}/overrides/{target}";
  // Muted until a time in milliseconds.
  r.Add(Compile(Rest("SetNotifications", {Id("target"), Text("level"), Int("muted_until")}, "PUT",
                     "/api/v1/me/notifications/{target}")
                    .Object({F("level"), F("muted_until")})
                    .Answer()));
  r.Add(Compile(Rest("ResetNotifications", {Id("target")}, "DELETE", "/api/v1/me/notifications/{target}").None()));
  // The order of the list is the data here, so the ids go out as one array and not one request per
  // community.
  r.Add(Compile(
      Rest("SetGuildOrder", {Texts("guild_ids")}, "PUT", "/api/v1/me/guild-order").Object({F("guild_ids")}).None()));
  r.Add(Compile(Rest("SetLace", {Text("lace")}, "PUT", "/api/v1/me/lace").Object({F("lace")}).None()));
  // Permission bits as decimal texts; the target is a role or a member.
  r.Add(Compile(Rest("SetChannelOverride", {Id("channel"), Id("target"), Text("allow"), Text("deny")}, "PUT", ov)
                    .Object({F("allow"), F("deny")})
                    .None()));
  r.Add(Compile(Rest("DeleteChannelOverride", {Id("channel"), Id("target")}, "DELETE", ov).None()));
  // The page's own theme is an object, or null.
  r.Add(Compile(Rest("SetAppTheme", {Text("theme"), Raw("own")}, "PUT", "/api/v1/me/app-theme")
                    .Object({F("theme"), F("own")})
                    .Answer()));
}

void AddShowcaseAndGif(Registry& r) {
  const std::string vitrin = "/api/v1/guilds/{guild}/channels/{channel}/vitrin";
  r.Add(Compile(Rest("Vitrin", {Id("guild"), Id("channel")}, "GET", vitrin).Answer()));
  // Whole makes the card object itself the request body, not a field named card inside another
  // object.
  r.Add(Compile(Rest("VitrinAdd", {Id("guild"), Id("channel"), Obj("card")}, "POST", vitrin).Whole("card").Answer()));
  // Here card is the id in the path, while in VitrinAdd the same name stands for the object being
  // added; the body is the changes object.
  r.Add(Compile(
      Rest("VitrinChange", {Id("guild"), Id("channel"), Id("card"), Obj("changes")}, "PATCH", vitrin + "/{card}")
          .Whole("changes")
          .Answer()));
  r.Add(Compile(Rest("VitrinRemove", {Id("guild"), Id("channel"), Id("card")}, "DELETE", vitrin + "/{card}").None()));
  // The picture is the request body itself; no JSON object is wrapped around it.
  r.Add(Compile(Rest("VitrinPicture", {Id("guild"), Id("channel"), Picture("picture")}, "PUT", vitrin + "/picture")
                    .PictureBody("picture")
                    .Answer()));
  // The pick's address is also the message's text.
  r.Add(Compile(Rest("SendGif", {Id("channel"), Gif("pick")}, "POST", "/api/v1/channels/{channel}/messages")
                    .Object({Member("content", "pick", "url"), F("gif", "pick")})
                    .Answer()));
}

void AddGifSearch(Registry& r) {
  // Bound by hand, because the call goes to the GIF client in the context and not to a path of the
  // own REST interface.
  r.Add(Bind("GifSearch", {"key", "query", "page", "locale", "customer"},
             "the GIF service's search (the query trimmed) or, without a query, its trending list; page 1 for 0 or "
             "below; an empty key fails with \"gif search is not set up on this server\"",
             "the GIF service's answer",
             [](const Context& c, std::string key, std::string query, int64_t page, std::string locale,
                std::string customer) -> Result<RawJSON> {
               // The client may still be unset when the page calls; without this check the next
               // line would follow a null pointer.
               if (!c.gif) return Error("the app is not ready yet");
               Result<std::string> answer = c.gif->Search(key, query, page, locale, customer);
               if (!answer.ok()) return answer.error();
               // Marked as raw JSON, so the page gets the service's answer as JSON and not as a
               // quoted text.
               return RawJSON{std::move(*answer)};
             }));
  // A courtesy to the service: nothing waits for it and nothing is reported.
  r.Add(Bind("GifShared", {"key", "gif", "query", "customer"},
             "tells the GIF service in the background that the GIF was picked (nothing without a key or a GIF id)",
             "nothing, not even an error",
             [](const Context& c, std::string key, std::string gif, std::string query, std::string customer) {
               // Leaves quietly when the client or the background runner is unset, in contrast to
               // GifSearch, which reports an error: the page has no use for a failure here.
               if (key.empty() || gif.empty() || !c.gif || !c.go) return;
               // The task can run after this handler has returned, when c and the arguments are
               // gone, so it captures the client handle and the four texts by copy. Capturing c by
               // reference would leave it dangling.
               c.go([client = c.gif, key, gif, query, customer] { client->Shared(key, gif, query, customer); });
             }));
}

}  // namespace

// Fills the registry group by group; none of the four helpers reads what another one added.
void AddSocialOperations(Registry& r) {
  AddPeople(r);
  AddSettings(r);
  AddShowcaseAndGif(r);
  AddGifSearch(r);
}

}  // namespace orvy::shell::ops
