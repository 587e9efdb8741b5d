// The message side of the page contract: messages, threads, reactions, polls, forum posts,
// translation, pins, saved messages, read marks, search, direct messages and groups; and
// the gateway frames for typing, views and member lists.
#include "shell/ops/rest_row.h"

namespace orvy::shell::ops {

void AddMessageOperations(Registry& r) {
  const std::string ch = "/api/v1/channels/{channel}";
  const std::string msg = ch + "/messages/{message}";

  // Messages and threads. A before-cursor of "" or "0" asks for the newest.
  r.Add(Compile(Rest("Messages", {Id("channel"), Text("before"), Int("limit")}, "GET", ch + "/messages")
                    .Query(QMark::when_any, {Q("limit"), Q("before", Omit::empty_or_zero)})
                    .Answer()));
  r.Add(Compile(Rest("Thread", {Id("channel"), Id("root"), Text("before"), Int("limit")}, "GET",
                     ch + "/messages/{root}/thread")
                    .Query(QMark::when_any, {Q("limit"), Q("before", Omit::empty_or_zero)})
                    .Answer()));
  r.Add(Compile(Rest("SendMessage", {Id("channel"), Text("content")}, "POST", ch + "/messages")
                    .Object({F("content")})
                    .Answer()));
  r.Add(Compile(
      Rest("Send", {Id("channel"), Message("message")}, "POST", ch + "/messages").Whole("message").Answer()));
  r.Add(Compile(Rest("EditMessage", {Id("channel"), Id("message"), Text("content")}, "PATCH", msg)
                    .Object({F("content")})
                    .Answer()));
  // No body at all, not an empty object, when there is no reason.
  r.Add(Compile(Rest("DeleteMessage", {Id("channel"), Id("message"), Text("reason")}, "DELETE", msg)
                    .ObjectOrNone({F("reason", Omit::empty)})
                    .None()));

  // Reactions and polls.
  r.Add(Compile(Rest("AddReaction", {Id("channel"), Id("message"), Text("emoji")}, "PUT", msg + "/reactions/{emoji}")
                    .None()));
  r.Add(Compile(
      Rest("RemoveReaction", {Id("channel"), Id("message"), Text("emoji")}, "DELETE", msg + "/reactions/{emoji}")
          .None()));
  r.Add(Compile(Rest("VotePoll", {Id("channel"), Id("message"), Ints("option_ids")}, "PUT", msg + "/poll/votes")
                    .Object({F("option_ids")})
                    .None()));
  r.Add(Compile(Rest("ClosePoll", {Id("channel"), Id("message")}, "POST", msg + "/poll/close").Object().None()));

  // Forum posts and channel switches.
  r.Add(Compile(Rest("Posts",
                     {Id("channel"), Text("sort"), Text("tags"), Text("q"), Text("after"), Int("limit")}, "GET",
                     ch + "/posts")
                    .Query(QMark::always, {Q("after", Omit::empty), Q("limit"), Q("q", Omit::empty),
                                           Q("sort", Omit::empty), Q("tags", Omit::empty)})
                    .Answer()));
  r.Add(Compile(
      Rest("PatchPost", {Id("channel"), Id("post"), Obj("changes")}, "PATCH", ch + "/posts/{post}").Whole("changes").None()));
  r.Add(Compile(Rest("SetForum", {Id("channel"), Obj("forum")}, "PATCH", ch).Object({F("forum")}).None()));
  r.Add(Compile(
      Rest("SetAnnouncement", {Id("channel"), Bool("on")}, "PATCH", ch).Object({F("announcement", "on")}).None()));
  r.Add(Compile(Rest("SetTranslate", {Id("channel"), Bool("on")}, "PATCH", ch).Object({F("translate", "on")}).None()));

  // Translation.
  r.Add(Compile(Rest("Translate", {Id("channel"), Text("language"), Texts("message_ids")}, "POST", ch + "/translations")
                    .Object({F("lang", "language"), F("message_ids")})
                    .Answer()));
  r.Add(Compile(Rest("GuildTranslation", {Id("guild")}, "GET", "/api/v1/guilds/{guild}/translation").Answer()));

  // Pins. A thread of "" or "0" means the channel's own pins.
  r.Add(Compile(Rest("Pins", {Id("channel"), Id("thread")}, "GET", ch + "/pins")
                    .Query(QMark::when_any, {Q("thread_id", "thread", Omit::empty_or_zero)})
                    .Answer()));
  r.Add(Compile(Rest("PinMessage", {Id("channel"), Id("message")}, "PUT", ch + "/pins/{message}").None()));
  r.Add(Compile(Rest("UnpinMessage", {Id("channel"), Id("message")}, "DELETE", ch + "/pins/{message}").None()));

  // Saved messages.
  r.Add(Compile(Rest("Saved", {Text("after"), Int("limit")}, "GET", "/api/v1/me/saved")
                    .Query(QMark::always, {Q("after", Omit::empty), Q("limit")})
                    .Answer()));
  r.Add(Compile(Rest("SavedIDs", {}, "GET", "/api/v1/me/saved/ids").Answer()));
  r.Add(Compile(Rest("SaveMessage", {Id("message")}, "PUT", "/api/v1/me/saved/{message}").Answer()));
  r.Add(Compile(Rest("UnsaveMessage", {Id("message")}, "DELETE", "/api/v1/me/saved/{message}").None()));

  // Read marks and search.
  r.Add(Compile(
      Rest("Ack", {Id("channel"), Id("message")}, "POST", ch + "/ack").Object({F("last_read_message_id", "message")}).None()));
  r.Add(Compile(
      Rest("Search", {Text("q")}, "GET", "/api/v1/search").Query(QMark::when_any, {Q("q")}).Answer()));

  // Direct messages and groups.
  r.Add(Compile(Rest("CreateDM", {Id("user")}, "POST", "/api/v1/conversations")
                    .Object({Const("kind", "dm"), ListOf("member_ids", "user")})
                    .Answer()));
  r.Add(Compile(Rest("CreateGroup", {Text("name"), Texts("members")}, "POST", "/api/v1/conversations")
                    .Object({Const("kind", "group"), F("name"), F("member_ids", "members")})
                    .Answer()));
  r.Add(Compile(Rest("LeaveConversation", {Id("conversation")}, "POST", "/api/v1/conversations/{conversation}/leave")
                    .Object()
                    .None()));
}

void AddGatewayOperations(Registry& r) {
  // Typing marks are a courtesy: a gateway that is down must not trouble the page.
  r.Add(Compile(Frame("Typing", {Id("channel")}, "TYPING").Object({F("channel_id", "channel")}).Quiet()));
  // The thread goes only when the page names one.
  r.Add(Compile(Frame("TypingInThread", {Id("channel"), Id("thread")}, "TYPING")
                    .Object({F("channel_id", "channel"), F("thread_id", "thread", Omit::empty)})
                    .Quiet()));
  r.Add(Compile(Frame("View", {Id("guild"), Id("channel")}, "VIEW")
                    .Object({F("guild_id", "guild"), F("channel_id", "channel")})
                    .None()));
  // The page's request (a guild with a cursor, a limit and a nonce, or a guild with user
  // ids and a nonce) goes on as it came.
  r.Add(Compile(Frame("Members", {Raw("request")}, "MEMBERS").Whole("request").None()));
}

}  // namespace orvy::shell::ops
