// The page operations that are one REST request, against the fake chat service: for each
// operation and page arguments, the method, the raw target and the body that the service
// saw, and what the page gets back.
#include <gtest/gtest.h>

#include <optional>

#include "fake_service/answers.h"
#include "ops_fixture.h"
#include "platform/bridge.h"
#include "shell/ops/rest_row.h"

namespace orvy::shell::ops {
namespace {

using namespace std::chrono_literals;

// Runs named page operations, each given its page arguments as a JSON array, and compares the
// request that arrives and the result that comes back. GoogleTest builds a new fixture for each
// test, so the constructor gives the service its answer before the test body starts; tests that
// need an error or an empty answer put their own route over it. Most tests hand rows to Check.
// Others make the call themselves with Call or Registry::Call and then read svc_.Requests(), which
// is why their loops clear that log between calls.
class OpsTable : public OpsFixture, public ::testing::Test {
 protected:
  OpsTable() { AnswerEveryRequest(); }
};

// The same character is escaped differently by place: a space becomes %20 in a path segment but +
// in a query value. So "a/b?c#d%e f" stays one segment, a%2Fb%3Fc%23d%25e%20f, and "x y&z=1" stays
// one value, x+y%26z%3D1. A segment that is only "." or ".." gets its dots escaped too, because a
// URL path gives those a meaning of their own: /channels/../messages would shorten to /messages. A
// dot inside a longer value, as in "a.b", is left alone. JoinGuild trims its code first and
// escapes afterwards.
TEST_F(OpsTable, PageValuesStayInsideTheirSegmentAndQueryValue) {
  // A row reads: operation, page arguments, method, target, body, result. The result is kNone for
  // rows that drop the service's answer and kAnswer for rows that hand it on.
  Check({
      {"Messages", R"(["a/b?c#d%e f", "x y&z=1", 20])", "GET",
       "/api/v1/channels/a%2Fb%3Fc%23d%25e%20f/messages?limit=20&before=x+y%26z%3D1", kNoBody, kAnswer},
      {"Messages", R"([".", "", 1])", "GET", "/api/v1/channels/%2E/messages?limit=1", kNoBody, kAnswer},
      {"Messages", R"(["..", "", 1])", "GET", "/api/v1/channels/%2E%2E/messages?limit=1", kNoBody, kAnswer},
      {"Messages", R"(["a.b", "", 1])", "GET", "/api/v1/channels/a.b/messages?limit=1", kNoBody, kAnswer},
      {"AddReaction", R"(["7", "8", "a/b c"])", "PUT", "/api/v1/channels/7/messages/8/reactions/a%2Fb%20c", kNoBody,
       kNone},
      {"AddReaction", R"(["7", "8", "👍"])", "PUT", "/api/v1/channels/7/messages/8/reactions/%F0%9F%91%8D", kNoBody,
       kNone},
      {"RemoveReaction", R"(["7", "8", ".."])", "DELETE", "/api/v1/channels/7/messages/8/reactions/%2E%2E", kNoBody,
       kNone},
      {"Search", R"(["a&b=c d#?%"])", "GET", "/api/v1/search?q=a%26b%3Dc+d%23%3F%25", kNoBody, kAnswer},
      {"JoinGuild", R"([" a/b "])", "POST", "/api/v1/invites/a%2Fb/join", kNoBody, kAnswer},
      {"SaveMessage", R"(["?"])", "PUT", "/api/v1/me/saved/%3F", kNoBody, kAnswer},
  });
}

// What counts as "no value" depends on the operation. Messages, Thread and Pins leave out an ID
// that is "" or "0", and Pins treats null the same way. Posts and Saved leave out empty texts.
// Search sends q even when it is empty. AuditLog drops a limit of 0 or -1, so the page can pass
// such a number to mean no limit of its own. A change to one shared omission rule can therefore
// alter the targets of several operations.
TEST_F(OpsTable, QueryOrderAndQuestionMark) {
  // The key order in the target is not the argument order. For Posts the arguments are channel,
  // sort, tags, q, after and limit, yet ["7", "top", "1,2", "q", "c9", 10] gives after, limit, q,
  // sort, tags. The comma in "1,2" becomes %2C, so both tags travel in one value. Messages and
  // Thread differ from this sorted order: they put limit ahead of before.
  Check({
      // Before "" and "0" both ask for the newest messages.
      {"Messages", R"(["7", "", 50])", "GET", "/api/v1/channels/7/messages?limit=50", kNoBody, kAnswer},
      {"Messages", R"(["7", "0", 50])", "GET", "/api/v1/channels/7/messages?limit=50", kNoBody, kAnswer},
      {"Messages", R"(["7", "99", 50])", "GET", "/api/v1/channels/7/messages?limit=50&before=99", kNoBody, kAnswer},
      {"Thread", R"(["7", "8", "0", 30])", "GET", "/api/v1/channels/7/messages/8/thread?limit=30", kNoBody, kAnswer},
      {"Thread", R"(["7", "8", "5", 30])", "GET", "/api/v1/channels/7/messages/8/thread?limit=30&before=5", kNoBody,
       kAnswer},
      // Keys in byte order; "limit" always, the others only with a value.
      {"Posts", R"(["7", "", "", "", "", 30])", "GET", "/api/v1/channels/7/posts?limit=30", kNoBody, kAnswer},
      {"Posts", R"(["7", "new", "", "a b", "", 30])", "GET", "/api/v1/channels/7/posts?limit=30&q=a+b&sort=new",
       kNoBody, kAnswer},
      {"Posts", R"(["7", "top", "1,2", "q", "c9", 10])", "GET",
       "/api/v1/channels/7/posts?after=c9&limit=10&q=q&sort=top&tags=1%2C2", kNoBody, kAnswer},
      {"Pins", R"(["7", ""])", "GET", "/api/v1/channels/7/pins", kNoBody, kAnswer},
      {"Pins", R"(["7", "0"])", "GET", "/api/v1/channels/7/pins", kNoBody, kAnswer},
      {"Pins", R"(["7", null])", "GET", "/api/v1/channels/7/pins", kNoBody, kAnswer},
      {"Pins", R"(["7", "12"])", "GET", "/api/v1/channels/7/pins?thread_id=12", kNoBody, kAnswer},
      {"Saved", R"(["", 20])", "GET", "/api/v1/me/saved?limit=20", kNoBody, kAnswer},
      {"Saved", R"(["c 1", 20])", "GET", "/api/v1/me/saved?after=c+1&limit=20", kNoBody, kAnswer},
      {"Search", R"([""])", "GET", "/api/v1/search?q=", kNoBody, kAnswer},
      // No "?" at all when no key has a value.
      {"AuditLog", R"(["5", "", "", 0])", "GET", "/api/v1/guilds/5/audit-log", kNoBody, kAnswer},
      {"AuditLog", R"(["5", "100", "ban", -1])", "GET", "/api/v1/guilds/5/audit-log?action=ban&before=100", kNoBody,
       kAnswer},
      {"AuditLog", R"(["5", "", "", 25])", "GET", "/api/v1/guilds/5/audit-log?limit=25", kNoBody, kAnswer},
      {"SavedIDs", R"([])", "GET", "/api/v1/me/saved/ids", kNoBody, kAnswer},
      {"GuildTranslation", R"(["5"])", "GET", "/api/v1/guilds/5/translation", kNoBody, kAnswer},
      {"GuildBans", R"(["5"])", "GET", "/api/v1/guilds/5/bans", kNoBody, kAnswer},
  });
}

// A request can go without a body, with "{}", or with an object from which some keys are missing,
// and the service can tell these apart. The rows fix which form an operation uses for empty, null,
// zero and false input. A null list becomes [], while a key that is left out says nothing about
// its field. Numbers stay numbers (option_ids [1,3]) and IDs stay texts (member_ids ["3"]), even
// where both hold digits.
TEST_F(OpsTable, NoBodyEmptyObjectAndOptionalKeys) {
  // Bodies are written out as exact text, so key order counts as well. Conditional keys come after
  // the fixed ones: CreateInvite takes the channel as its second argument but writes channel_id
  // last, and only when it is not empty. MoveChannel shows why "" and "0" must not be merged: with
  // position 2, "0" gives {"position":2,"category_id":"0"}, while "" gives {"position":2} and so
  // does not mention the category.
  Check({
      // A reason only when there is one, and then no body at all rather than {}.
      {"DeleteMessage", R"(["7", "8", ""])", "DELETE", "/api/v1/channels/7/messages/8", kNoBody, kNone},
      {"DeleteMessage", R"(["7", "8", "spam"])", "DELETE", "/api/v1/channels/7/messages/8", R"({"reason":"spam"})",
       kNone},
      {"DeleteGuild", R"(["5", ""])", "DELETE", "/api/v1/guilds/5", kNoBody, kNone},
      {"DeleteGuild", R"(["5", "bye"])", "DELETE", "/api/v1/guilds/5", R"({"reason":"bye"})", kNone},
      {"KickMember", R"(["5", "9", ""])", "DELETE", "/api/v1/guilds/5/members/9", kNoBody, kNone},
      {"BanMember", R"(["5", "9", "x"])", "PUT", "/api/v1/guilds/5/bans/9", R"({"reason":"x"})", kNone},
      {"BanMember", R"(["5", "9", ""])", "PUT", "/api/v1/guilds/5/bans/9", kNoBody, kNone},
      {"UnbanMember", R"(["5", "9", ""])", "DELETE", "/api/v1/guilds/5/bans/9", kNoBody, kNone},
      {"EndTimeout", R"(["5", "9", "ok"])", "DELETE", "/api/v1/guilds/5/members/9/timeout", R"({"reason":"ok"})",
       kNone},
      // The time-out's reason goes also when empty.
      {"TimeoutMember", R"(["5", "9", 60000, ""])", "PUT", "/api/v1/guilds/5/members/9/timeout",
       R"({"duration_ms":60000,"reason":""})", kAnswer},
      // An empty object is sent as one.
      {"ClosePoll", R"(["7", "8"])", "POST", "/api/v1/channels/7/messages/8/poll/close", "{}", kNone},
      {"LeaveConversation", R"(["4"])", "POST", "/api/v1/conversations/4/leave", "{}", kNone},
      {"LeaveGuild", R"(["5"])", "POST", "/api/v1/guilds/5/leave", "{}", kNone},
      // Lists are never null.
      {"VotePoll", R"(["7", "8", []])", "PUT", "/api/v1/channels/7/messages/8/poll/votes", R"({"option_ids":[]})",
       kNone},
      {"VotePoll", R"(["7", "8", null])", "PUT", "/api/v1/channels/7/messages/8/poll/votes", R"({"option_ids":[]})",
       kNone},
      {"VotePoll", R"(["7", "8", [1, 3]])", "PUT", "/api/v1/channels/7/messages/8/poll/votes",
       R"({"option_ids":[1,3]})", kNone},
      {"CreateGroup", R"(["n", null])", "POST", "/api/v1/conversations",
       R"({"kind":"group","name":"n","member_ids":[]})", kAnswer},
      {"SetMemberRoles", R"(["5", "9", []])", "PATCH", "/api/v1/guilds/5/members/9", R"({"role_ids":[]})", kAnswer},
      // "landing_force" only when true; the landing channel also when empty.
      {"SetGuildLanding", R"(["5", "", false])", "PATCH", "/api/v1/guilds/5", R"({"landing_channel_id":""})",
       kAnswer},
      {"SetGuildLanding", R"(["5", "7", true])", "PATCH", "/api/v1/guilds/5",
       R"({"landing_channel_id":"7","landing_force":true})", kAnswer},
      // "0" is no category for a new channel, but takes a moved one out of its category.
      {"CreateChannel", R"(["5", "text", "general", "0", false])", "POST", "/api/v1/guilds/5/channels",
       R"({"kind":"text","name":"general","announcement":false})", kAnswer},
      {"CreateChannel", R"(["5", "voice", "v", "12", true])", "POST", "/api/v1/guilds/5/channels",
       R"({"kind":"voice","name":"v","announcement":true,"category_id":"12"})", kAnswer},
      {"MoveChannel", R"(["7", "0", 2])", "PATCH", "/api/v1/channels/7", R"({"position":2,"category_id":"0"})", kNone},
      {"MoveChannel", R"(["7", "", 2])", "PATCH", "/api/v1/channels/7", R"({"position":2})", kNone},
      {"CreateInvite", R"(["5", "", 0, 0, true])", "POST", "/api/v1/guilds/5/invites",
       R"({"max_uses":0,"expires_in_ms":0,"never_expires":true})", kAnswer},
      {"CreateInvite", R"(["5", "7", 10, 3600000, false])", "POST", "/api/v1/guilds/5/invites",
       R"({"max_uses":10,"expires_in_ms":3600000,"never_expires":false,"channel_id":"7"})", kAnswer},
      // The page's object goes whole, its key order kept.
      {"PatchPost", R"(["7", "9", {"z": 1, "a": {"b": null}}])", "PATCH", "/api/v1/channels/7/posts/9",
       R"({"z":1,"a":{"b":null}})", kNone},
      {"CreateRole", R"(["5", {"name": "mod", "permissions": "8", "color": 255}])", "POST", "/api/v1/guilds/5/roles",
       R"({"name":"mod","permissions":"8","color":255})", kAnswer},
      {"UpdateRole", R"(["6", {}])", "PATCH", "/api/v1/roles/6", "{}", kAnswer},
      {"SetForum", R"(["7", {"b": 1, "a": 2}])", "PATCH", "/api/v1/channels/7", R"({"forum":{"b":1,"a":2}})", kNone},
      // Constants and a list made of one argument.
      {"CreateDM", R"(["3"])", "POST", "/api/v1/conversations", R"({"kind":"dm","member_ids":["3"]})", kAnswer},
      {"ChangePassword", R"(["", "new pw"])", "PATCH", "/api/v1/me", R"({"password":{"current":"","new":"new pw"}})",
       kNone},
  });
}

// SetAnnouncement and SetTranslate send the same method to the same target, so only the single key
// in the body tells them apart. A false flag is written out here, since leaving it out would make
// it impossible to switch the setting off. EditMessage likewise sends an empty content instead of
// dropping the key.
TEST_F(OpsTable, MessageRows) {
  Check({
      {"SendMessage", R"(["7", "hi"])", "POST", "/api/v1/channels/7/messages", R"({"content":"hi"})", kAnswer},
      {"EditMessage", R"(["7", "8", ""])", "PATCH", "/api/v1/channels/7/messages/8", R"({"content":""})", kAnswer},
      {"SetAnnouncement", R"(["7", false])", "PATCH", "/api/v1/channels/7", R"({"announcement":false})", kNone},
      {"SetTranslate", R"(["7", true])", "PATCH", "/api/v1/channels/7", R"({"translate":true})", kNone},
      {"Translate", R"(["7", "tr", ["1", "2"]])", "POST", "/api/v1/channels/7/translations",
       R"({"lang":"tr","message_ids":["1","2"]})", kAnswer},
      {"PinMessage", R"(["7", "8"])", "PUT", "/api/v1/channels/7/pins/8", kNoBody, kNone},
      {"UnpinMessage", R"(["7", "8"])", "DELETE", "/api/v1/channels/7/pins/8", kNoBody, kNone},
      {"UnsaveMessage", R"(["8"])", "DELETE", "/api/v1/me/saved/8", kNoBody, kNone},
      {"Ack", R"(["7", "8"])", "POST", "/api/v1/channels/7/ack", R"({"last_read_message_id":"8"})", kNone},
  });
}

// Send does not pass the page's object through as PatchPost does. It builds a new object from the
// keys it knows, in a fixed order, so neither the page's key order nor its extra keys reach the
// service. The nested gif and poll objects are rebuilt in the same way.
TEST_F(OpsTable, OutMessageKeysInTheirOrderAndOmissions) {
  // The keys stand in exactly the reverse of the order expected in the body. If the page's order
  // were kept, the first row below would fail.
  const std::string gif = R"({"title": "t", "height": 2, "width": 1, "webp": "w", "mp4": "m", "url": "u"})";
  // The omission rule has one exception: content is written even when it is empty or was not
  // given. Other keys vanish at their empty value, which is "" for texts, false for flags, [] for
  // tag_ids and null for gif and poll. Inside a poll that is present, options behaves like content
  // and becomes [] from null, while a multi that was not given is left out.
  Check({
      // Empty content with a gif: "content" stays, false flags go.
      {"Send", R"(["7", {"content": "", "gif": )" + gif + R"(, "also_in_channel": false}])", "POST",
       "/api/v1/channels/7/messages",
       R"({"content":"","gif":{"url":"u","mp4":"m","webp":"w","width":1,"height":2,"title":"t"}})", kAnswer},
      // Every key given, in another order: the service gets the fixed order.
      {"Send",
       R"(["7", {"nonce": "n1", "tag_ids": ["t1"], "title": "T", "reply_mention": true, "reply_to": "5",
                 "also_in_channel": true, "thread_id": "9", "gift_id": "g", "sticker_id": "s",
                 "poll": {"multi": true, "options": ["a", "b"]}, "content": "c"}])",
       "POST", "/api/v1/channels/7/messages",
       R"({"content":"c","poll":{"options":["a","b"],"multi":true},"sticker_id":"s","gift_id":"g",)"
       R"("thread_id":"9","also_in_channel":true,"reply_to":"5","reply_mention":true,"title":"T",)"
       R"("tag_ids":["t1"],"nonce":"n1"})",
       kAnswer},
      // Every optional key empty, false or null: only "content"; keys that are not ours go.
      {"Send",
       R"(["7", {"content": "x", "gif": null, "poll": null, "sticker_id": "", "gift_id": "", "thread_id": "",
                 "also_in_channel": false, "reply_to": "", "reply_mention": false, "title": "", "tag_ids": [],
                 "nonce": "", "files": [1]}])",
       "POST", "/api/v1/channels/7/messages", R"({"content":"x"})", kAnswer},
      // No content at all still sends it, empty; a poll with no options has an empty list.
      {"Send", R"(["7", {"poll": {"options": null}}])", "POST", "/api/v1/channels/7/messages",
       R"({"content":"","poll":{"options":[]}})", kAnswer},
  });
}

// Several setters share PATCH on /api/v1/guilds/5 and send just the keys they own, so one setting
// can change without the page knowing the others. Empty values are kept where the key is fixed, as
// with the name in ImportGuild. Permissions travel as text, "1024", not as a number.
TEST_F(OpsTable, CommunityRows) {
  // In the JoinGuild row the backslashes are doubled so that the JSON parser, not the C++
  // compiler, reads the escapes. The code then holds a no-break space, a space, "abc", an
  // ideographic space and a newline, and only abc is left for the path. Trimming ASCII white space
  // alone would not pass this row.
  Check({
      {"CreateGuild", R"(["G", "tr"])", "POST", "/api/v1/guilds", R"({"name":"G","locale":"tr"})", kAnswer},
      {"ImportGuild", R"(["tpl", "", true])", "POST", "/api/v1/guilds/import",
       R"({"template":"tpl","name":"","preview":true})", kAnswer},
      // Unicode white space around an invite code goes.
      {"JoinGuild", "[\"\\u00a0 abc\\u3000\\n\"]", "POST", "/api/v1/invites/abc/join", kNoBody, kAnswer},
      {"UpdateGuild", R"(["5", "n", "d"])", "PATCH", "/api/v1/guilds/5", R"({"name":"n","description":"d"})",
       kAnswer},
      {"SetGuildDefaultNotifications", R"(["5", "mentions"])", "PATCH", "/api/v1/guilds/5",
       R"({"default_notifications":"mentions"})", kAnswer},
      {"ClearGuildBanner", R"(["5"])", "DELETE", "/api/v1/guilds/5/banner", kNoBody, kAnswer},
      {"SetGuildDada", R"(["5", false])", "PATCH", "/api/v1/guilds/5", R"({"dada":false})", kAnswer},
      {"SetGuildShowFire", R"(["5", true])", "PATCH", "/api/v1/guilds/5", R"({"show_fire":true})", kAnswer},
      {"UpdateEveryoneRole", R"(["6", "1024"])", "PATCH", "/api/v1/roles/6", R"({"permissions":"1024"})", kAnswer},
      {"ReorderRoles", R"(["5", ["3", "2"]])", "PATCH", "/api/v1/guilds/5/roles", R"({"role_ids":["3","2"]})", kNone},
      {"DeleteRole", R"(["6"])", "DELETE", "/api/v1/roles/6", kNoBody, kNone},
      {"UpdateChannel", R"(["7", "n", "t"])", "PATCH", "/api/v1/channels/7", R"({"name":"n","topic":"t"})", kNone},
      {"SetSlowMode", R"(["7", 30])", "PATCH", "/api/v1/channels/7", R"({"slowmode":30})", kNone},
      {"DeleteChannel", R"(["7"])", "DELETE", "/api/v1/channels/7", kNoBody, kNone},
      {"CreateCategory", R"(["5", "c"])", "POST", "/api/v1/guilds/5/categories", R"({"name":"c"})", kNone},
      {"RenameCategory", R"(["3", "c"])", "PATCH", "/api/v1/categories/3", R"({"name":"c"})", kNone},
      {"MoveCategory", R"(["3", 1])", "PATCH", "/api/v1/categories/3", R"({"position":1})", kNone},
      {"DeleteCategory", R"(["3"])", "DELETE", "/api/v1/categories/3", kNoBody, kNone},
      {"UpdateProfile", R"(["Me"])", "PATCH", "/api/v1/me", R"({"display_name":"Me"})", kAnswer},
  });
}

// Pictures are decoded first and go up as raw bytes with PUT and no content type.
TEST_F(OpsTable, PicturesGoUpAsDecodedBytes) {
  // Only the operation, its arguments and the target differ between picture uploads. Method, body,
  // missing header and result are the same for all, so the loop checks them once in its body.
  struct Pic {
    std::string op, args, target;
  };
  // The base64 text UE5HAAE= stands for five bytes: P, N, G, 0 and 1. They are not a complete
  // image, so the rows pass only while the upload forwards decoded bytes without looking at the
  // picture format. For SetAppImage the kind argument becomes the last path segment, which is why
  // both kinds are listed.
  for (const Pic& p : std::vector<Pic>{{"SetGuildIcon", R"(["5", "UE5HAAE="])", "/api/v1/guilds/5/icon"},
                                       {"SetGuildBanner", R"(["5", "UE5HAAE="])", "/api/v1/guilds/5/banner"},
                                       {"SetAvatar", R"(["UE5HAAE="])", "/api/v1/me/avatar"},
                                       {"SetBanner", R"(["UE5HAAE="])", "/api/v1/me/banner"},
                                       {"SetGuildAvatar", R"(["5", "UE5HAAE="])", "/api/v1/guilds/5/profile/avatar"},
                                       {"SetAppImage", R"(["a1", "icon", "UE5HAAE="])", "/api/v1/apps/a1/icon"},
                                       {"SetAppImage", R"(["a1", "mark", "UE5HAAE="])", "/api/v1/apps/a1/mark"},
                                       {"SetWebhookAvatar", R"(["w1", "UE5HAAE="])", "/api/v1/webhooks/w1/avatar"},
                                       {"VitrinPicture", R"(["5", "7", "UE5HAAE="])",
                                        "/api/v1/guilds/5/channels/7/vitrin/picture"}}) {
    SCOPED_TRACE(p.op);
    // The service keeps its log across calls. Without clearing it, the second row would find two
    // requests and fail the count below.
    svc_.ClearRequests();
    Result<std::string> r = Call(p.op, p.args);
    // A failed ASSERT leaves the whole test function, so the result is not dereferenced when it
    // holds an error. The size check before seen[0] guards the index in the same way.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, kAnswer);
    auto seen = svc_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, p.target);
    // The length is needed because the third byte after the start of "PNG" is followed by a zero:
    // built from the pointer alone, the string would end there and hold just "PNG". The body must
    // carry all five bytes.
    EXPECT_EQ(seen[0].body, std::string("PNG\0\x01", 5));
    EXPECT_EQ(seen[0].header("Content-Type"), nullptr);
  }
}

// Failures that happen before any request: the arguments, the picture, the server.
TEST_F(OpsTable, LocalFailuresMakeNoRequest) {
  // Positions in the messages count from 1 and are followed by the parameter's name. Null is
  // accepted as an empty text, so a null channel fails as empty and not as a wrong type. Numbers
  // fail in stages: "50" is no integer, 1.5 and 1e300 are not whole, and 9223372036854775808 is
  // one more than a signed 64-bit integer can hold. Nested errors read from the outside in, down
  // to the wrong key. Base64 offsets count from 0: in UE5H!AE= the bad character is at 4, and
  // UE5HAAE lacks its padding at 7, where the text ends.
  const std::vector<Failure> cases = {
      {"Nope", "[]", "unknown operation \"Nope\""},
      {"Messages", R"(["7"])", "Messages takes 3 arguments, not 1"},
      {"SavedIDs", R"([1])", "SavedIDs takes 0 arguments, not 1"},
      {"Messages", R"([7, "", 50])", "Messages: argument 1 (channel) must be a text"},
      {"Messages", R"(["7", "", "50"])", "Messages: argument 3 (limit) must be an integer"},
      {"Messages", R"(["7", "", 1.5])", "Messages: argument 3 (limit) must be a whole number"},
      {"Messages", R"(["7", "", 1e300])", "Messages: argument 3 (limit) must be a whole number"},
      {"Messages", R"(["7", "", 9223372036854775808])", "Messages: argument 3 (limit) must be a 64-bit integer"},
      {"SetTranslate", R"(["7", 1])", "SetTranslate: argument 2 (on) must be true or false"},
      {"VotePoll", R"(["7", "8", ["1"]])", "VotePoll: argument 3 (option_ids) must be a list of integers"},
      {"VotePoll", R"(["7", "8", [1, null]])", "VotePoll: argument 3 (option_ids) must be a list of integers"},
      {"CreateGroup", R"(["n", "1"])", "CreateGroup: argument 2 (members) must be a list of texts"},
      {"PatchPost", R"(["7", "9", null])", "PatchPost: argument 3 (changes) must be an object"},
      {"PatchPost", R"(["7", "9", [1]])", "PatchPost: argument 3 (changes) must be an object"},
      {"Send", R"(["7", "hi"])", "Send: argument 2 (message) must be an OutMessage object"},
      {"Send", R"(["7", {"content": 5}])",
       "Send: argument 2 (message) must be an OutMessage: \"content\" must be a text"},
      {"Send", R"(["7", {"gif": {"width": "1"}}])",
       "Send: argument 2 (message) must be an OutMessage: \"gif\" must be a GifPick: \"width\" must be an integer"},
      {"Send", R"(["7", {"poll": {"options": [1]}}])",
       "Send: argument 2 (message) must be an OutMessage: \"poll\" must be an OutPoll: \"options\" must be a list "
       "of texts"},
      // An empty value would leave an empty segment, which path cleaning folds away.
      {"Messages", R"(["", "", 50])", "Messages: argument 1 (channel) must not be empty"},
      {"Messages", R"([null, "", 50])", "Messages: argument 1 (channel) must not be empty"},
      {"JoinGuild", R"([" \t"])", "JoinGuild: argument 1 (code) must not be empty"},
      {"AddReaction", R"(["7", "8", ""])", "AddReaction: argument 3 (emoji) must not be empty"},
      // Strict base64: the decoder's own error, and nothing is sent.
      {"SetGuildIcon", R"(["5", "UE5H!AE="])", "illegal base64 data at input byte 4"},
      {"SetAvatar", R"(["UE5HAAE"])", "illegal base64 data at input byte 7"},
      {"SetGuildBanner", R"(["5", "UE5H-_E="])", "illegal base64 data at input byte 4"},
      {"SetBanner", R"(["UE5H AE="])", "illegal base64 data at input byte 4"},
      {"VitrinPicture", R"(["5", "7", "UE5HAAE"])", "illegal base64 data at input byte 7"},
      // The kind is checked before the picture is even decoded.
      {"SetAppImage", R"(["a1", "Icon", "UE5HAAE="])", "unknown picture"},
      {"SetAppImage", R"(["a1", "banner", "not base64"])", "unknown picture"},
      {"ClearAppImage", R"(["a1", ""])", "unknown picture"},
      {"ClearAppImage", R"(["a1", 1])", "ClearAppImage: argument 2 (kind) must be a text"},
      {"RunCommand", R"(["7", "a1", "roll", []])", "RunCommand: argument 4 (options) must be an object"},
      {"SubmitForm", R"(["i1", "v"])", "SubmitForm: argument 2 (values) must be an object"},
      {"SendGif", R"(["7", "https://g/1.gif"])", "SendGif: argument 2 (pick) must be a GifPick object"},
      {"AdminVanity", R"([" "])", "AdminVanity: argument 1 (code) must not be empty"},
      {"Report", R"(["8", "9", "spam"])", "Report takes 4 arguments, not 3"},
      {"AdminCreateGift", R"(["yes", 1, 2])", "AdminCreateGift: argument 1 (uvo) must be true or false"},
  };
  // The session is still in place here, so these errors come from the arguments and not from a
  // missing connection. That is why the session is emptied only after this table.
  ExpectFailures(cases);

  // From here on even well-formed arguments must fail. Messages and DeleteMessage stand for a row
  // that returns the answer and a row that drops it.
  core::CoreTestAccess::SetSession(*core_, "", "");
  for (const char* op : {"Messages", "DeleteMessage"}) {
    // Wrapping the literal in std::string makes this a comparison of text; comparing two const
    // char pointers would compare addresses.
    Result<std::string> r = Call(op, op == std::string("Messages") ? R"(["7", "", 1])" : R"(["7", "8", ""])");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "not connected");
  }
  // Checked last so that it also covers the two calls made without a session.
  EXPECT_TRUE(svc_.Requests().empty());
}

// The service's error reaches the page with its code and wait, also from an operation whose
// answer is otherwise dropped.
TEST_F(OpsTable, ServiceErrorReachesThePageWithItsFields) {
  // This route takes over from the general answer set in the constructor, for any method under
  // /api/v1/. The 1500 is the wait in milliseconds and must come out again as retry_after_ms.
  svc_.Route("*", "/api/v1/*", [](const fake::Request&) {
    return fake::ApiError(429, "rate_limited", "you are sending too fast", 1500);
  });
  // Send normally returns the service's answer and DeleteMessage discards it, so the pair covers
  // both ways a row can end. The first element spells out the pair type, and the second takes it
  // from there.
  for (auto [op, args] : {std::pair<std::string, std::string>{"Send", R"(["7", {"content": "hi"}])"},
                          {"DeleteMessage", R"(["7", "8", ""])"}}) {
    SCOPED_TRACE(op);
    Result<std::string> r = Call(op, args);
    ASSERT_FALSE(r.ok());
    // The message appears twice in the reply: once at the top, for code that only shows a text,
    // and once in cause, beside the code and the wait that let the page react to this particular
    // error.
    EXPECT_EQ(platform::EncodeReply(r),
              R"({"error":{"message":"you are sending too fast","cause":{"code":"rate_limited",)"
              R"("message":"you are sending too fast","retry_after_ms":1500}}})");
  }
  // An HTML page carries none of the service's error fields. The message is then made from the
  // status alone, and the reply has no cause.
  svc_.Route("*", "/api/v1/*", [](const fake::Request&) { return fake::Html(502); });
  Result<std::string> r = Call("Messages", R"(["7", "", 1])");
  ASSERT_FALSE(r.ok());
  // The delimiter x is required: the text contains a closing parenthesis followed by a quote,
  // right after 502, which would end a plain raw string too early.
  EXPECT_EQ(platform::EncodeReply(r), R"x({"error":{"message":"server error (502)"}})x");
}

// An empty success answer is null for the page when the row hands the answer on.
TEST_F(OpsTable, EmptyAnswerIsNull) {
  svc_.Route("*", "/api/v1/*", [](const fake::Request&) { return fake::Json(200, ""); });
  // SaveMessage is a row that hands the answer on. An empty text is not valid JSON, so the page
  // gets the literal null, which it can parse.
  Result<std::string> r = Call("SaveMessage", R"(["8"])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "null");
}

}  // namespace
}  // namespace orvy::shell::ops

namespace orvy::shell::ops {
namespace {

// Row features that the message and community rows do not use yet, on rows of their own.
TEST_F(OpsTable, NullWhenEmptyAndConstantQuery) {
  // A separate registry keeps these made-up operations out of the one that the other tests call.
  // Compile checks a finished row and turns it into what Add accepts.
  Registry reg;
  // NullWhenEmpty keeps its key and writes null for "", unlike the optional keys elsewhere, which
  // disappear. The list of texts still turns a null argument into [].
  reg.Add(Compile(Rest("Badges", {Texts("shown"), Id("pick")}, "PATCH", "/api/v1/me/badges")
                      .Object({F("shown"), NullWhenEmpty("pick", "pick")})
                      .Answer()));
  // QConst adds a query pair that no argument supplies, so this target has a "?" although the page
  // passed only the guild. The name in braces is replaced by the argument of that name.
  reg.Add(Compile(Rest("Preview", {Id("guild")}, "PUT", "/api/v1/guilds/{guild}/preview")
                      .Query(QMark::when_any, {QConst("capabilities", "lazy_members")})
                      .None()));
  // An empty body here means that the request had none, as for Preview.
  struct Want {
    std::string op, args, target, body;
  };
  for (const Want& w : std::vector<Want>{
           {"Badges", R"([null, ""])", "/api/v1/me/badges", R"({"shown":[],"pick":null})"},
           {"Badges", R"([["a"], "b"])", "/api/v1/me/badges", R"({"shown":["a"],"pick":"b"})"},
           {"Preview", R"(["5"])", "/api/v1/guilds/5/preview?capabilities=lazy_members", ""},
       }) {
    SCOPED_TRACE(w.op + " " + w.args);
    svc_.ClearRequests();
    ASSERT_TRUE(reg.Call(ctx_, w.op, Json::parse(w.args)).ok());
    auto seen = svc_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, w.target);
    EXPECT_EQ(seen[0].body, w.body);
  }
}

// A row that does not hold together stops the program when the table is built.
TEST(OpsRowsDeathTest, MalformedRowsAbort) {
  // With this style the child process starts the test program again and runs only the death test,
  // instead of carrying on from a fork, where threads of the parent would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH wants the process to end and its error output to match the pattern. The pattern
  // matters: it shows that the intended check stopped the program and not some other one. For the
  // same reason these rows have one defect and are otherwise complete, down to the closing
  // Answer().
  EXPECT_DEATH(Compile(Rest("A", {}, "GET", "/api/v1/x/{nope}").Answer()), "no argument named nope");
  // The name exists this time, but a list has no single text form that could fill one path
  // segment.
  EXPECT_DEATH(Compile(Rest("B", {Texts("ids")}, "GET", "/api/v1/x/{ids}").Answer()), "texts and integers only");
  // The picture row is refused for its method alone: raw picture bytes go with PUT.
  EXPECT_DEATH(Compile(Rest("C", {Picture("p")}, "POST", "/api/v1/x").PictureBody("p").Answer()), "PUT");
  // Neither Answer() nor None() was called, so the row does not say what the page would get back.
  EXPECT_DEATH(Compile(Rest("D", {}, "GET", "/api/v1/x")), "names no result");
  // Omit::not_positive drops a number that is zero or less, a test that has no meaning for a text
  // argument.
  EXPECT_DEATH(Compile(Rest("E", {Text("t")}, "GET", "/api/v1/x").Query(QMark::always, {Q("t", Omit::not_positive)})
                           .Answer()),
               "only an integer");
  // Member reads one key out of an argument, and a text has no keys to read.
  EXPECT_DEATH(Compile(Rest("G", {Text("t")}, "POST", "/api/v1/x").Object({Member("k", "t", "url")}).Answer()),
               "from an object only");
  // FirstGiven chooses between alternatives, so a single one leaves nothing to choose.
  EXPECT_DEATH(Compile(Rest("H", {Text("t")}, "POST", "/api/v1/x").Object({FirstGiven({F("t")})}).Answer()),
               "two at least");
  Registry reg;
  // The first Add has to succeed, so it stands outside the death check. The second row has another
  // target but the same name, which shows that the name alone decides what counts as a duplicate.
  reg.Add(Compile(Rest("F", {}, "GET", "/api/v1/x").Answer()));
  EXPECT_DEATH(reg.Add(Compile(Rest("F", {}, "GET", "/api/v1/y").Answer())), "defined twice");
}

}  // namespace
}  // namespace orvy::shell::ops
