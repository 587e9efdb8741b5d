// The page operations that forward to the Core or act locally: the session, files and
// attachments, the typed binders' argument checks, and the table as a whole.
#include <gtest/gtest.h>

#include "common/platform_info.h"
#include "fake_service/answers.h"
#include "fake_service/signin_routes.h"
#include "ops_fixture.h"
#include "shell/ops/links.h"

namespace orvy::shell::ops {
namespace {

// The tests share OpsFixture's helpers and members, such as Call, svc_ and core_. GoogleTest
// builds a new fixture object for each test, so a session or opener changed in one does not reach
// the next.
class OpsForward : public OpsFixture, public ::testing::Test {};

// Walks one session through its life: no server, a greeting, a refused sign-in, a good one, a
// reconnect and a logout. The order matters, because the later ServerURL check only means
// something after the first one found no server.
TEST_F(OpsForward, SessionForwarders) {
  fake::SignInRoutes routes(svc_);
  // The routes are given this platform's own device name, the same constant that the second-step
  // test finds in the request body.
  routes.Configure([](auto& c) { c.device_name = std::string(platform_info::kDeviceName); });
  routes.AddAccount("ann", "pw");
  // Starts without a server or token, so an address that ServerURL gives later can only come from
  // the sign-in.
  core::CoreTestAccess::SetSession(*core_, "", "");

  Result<std::string> url = Call("ServerURL", "[]");
  ASSERT_TRUE(url.ok());
  // Call hands back JSON text, so an empty address is two quote characters. That differs from a
  // wholly empty string, which stands for an operation without a result, as with Reconnect below.
  EXPECT_EQ(*url, R"("")");

  // The argument list is JSON text put together by hand. This works because the address needs no
  // escaping; texts that might need it go through Json::array and dump, as in the tests further
  // down.
  Result<std::string> hello = Call("Hello", "[\"" + svc_.url() + "\"]");
  ASSERT_TRUE(hello.ok()) << hello.error().text();

  // A wrong password is the service's error, with its fields.
  Result<std::string> bad = Call("Login", "[\"" + svc_.url() + "\", \"ann\", \"nope\"]");
  ASSERT_FALSE(bad.ok());
  // api() is set only when the error carries the service's answer, so this tells a refused
  // password from a failure on the way there.
  ASSERT_NE(bad.error().api(), nullptr);

  Result<std::string> in = Call("Login", "[\"" + svc_.url() + "\", \"ann\", \"pw\"]");
  ASSERT_TRUE(in.ok()) << in.error().text();
  // The default "" makes a missing token and an empty one fail alike.
  EXPECT_NE(Json::parse(*in).value("token", ""), "");
  url = Call("ServerURL", "[]");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, Json(svc_.url()).dump()) << "the sign-in adopted the session";

  Result<std::string> reconnect = Call("Reconnect", "[]");
  ASSERT_TRUE(reconnect.ok());
  // Reconnect has no result, so the answer is an empty string and not a JSON null.
  EXPECT_EQ(*reconnect, "");

  Result<std::string> out = Call("Logout", "[]");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "");
}

// The method names the key of the code exactly: "Recovery" is not "recovery".
TEST_F(OpsForward, SecondStepNamesItsCodeByTheMethod) {
  fake::SignInRoutes routes(svc_);
  // With a second step owed, the password alone makes Login succeed with a ticket under
  // "two_factor". SecondStep must then hand that ticket back with the code.
  routes.AddAccount("duo", "pw", /*second_step=*/true);
  core::CoreTestAccess::SetSession(*core_, "", "");
  Result<std::string> owed = Call("Login", "[\"" + svc_.url() + "\", \"duo\", \"pw\"]");
  ASSERT_TRUE(owed.ok()) << owed.error().text();
  std::string ticket = Json::parse(*owed)["two_factor"]["ticket"];
  ASSERT_FALSE(ticket.empty()) << *owed;

  // Sends one code under the given method and returns the reply with the body that the service
  // saw. The request log is cleared first, so the single entry belongs to this call and not to the
  // Login before it. The count is an EXPECT because an ASSERT cannot be used in a lambda that
  // returns a value, and the empty check then keeps seen[0] from being read when nothing was sent.
  auto second = [&](const std::string& method, const std::string& code) {
    svc_.ClearRequests();
    Result<std::string> r = Call("SecondStep", Json::array({svc_.url(), ticket, method, code}).dump());
    std::vector<fake::Request> seen = svc_.Requests();
    EXPECT_EQ(seen.size(), 1u);
    return std::pair{r, seen.empty() ? Json() : Json::parse(seen[0].body)};
  };
  // The capital letter makes this an unknown method, so the code travels as plain "code" and the
  // service refuses it, although the code itself is right.
  auto [wrong, wrong_body] = second("Recovery", fake::SignInRoutes::kRecoveryCode);
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(wrong_body.value("code", ""), fake::SignInRoutes::kRecoveryCode);
  EXPECT_FALSE(wrong_body.contains("recovery_code"));

  // Same ticket and same code, now under "recovery_code". Its success shows that only the key was
  // wrong before, and that the refused try did not use up the ticket.
  auto [done, body] = second("recovery", fake::SignInRoutes::kRecoveryCode);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(body.value("recovery_code", ""), fake::SignInRoutes::kRecoveryCode);
  EXPECT_EQ(body.value("device_name", ""), platform_info::kDeviceName);
  EXPECT_NE(Json::parse(*done).value("token", ""), "");
  // The session was emptied at the start and Login only gave a ticket, so the address must come
  // from the second step.
  Result<std::string> url = Call("ServerURL", "[]");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, Json(svc_.url()).dump()) << "the second step adopted the session";
}

// Each case names an operation, its arguments as JSON and the exact error. Arguments are counted
// from 1 and named in the text, so the 5 after "s" and "ann" is reported as argument 3 (password).
// Register has two cases because they fail at different depths: "x" is no object at all, while
// {"username": 5} is an object whose field has the wrong type, and the reader's own reason is then
// added to the message.
TEST_F(OpsForward, BinderArgumentsAreChecked) {
  const std::vector<Failure> cases = {
      {"Login", R"(["s", "ann"])", "Login takes 3 arguments, not 2"},
      {"Login", R"(["s", "ann", 5])", "Login: argument 3 (password) must be a text"},
      {"Logout", R"([1])", "Logout takes 0 arguments, not 1"},
      {"Register", R"(["s", "x"])", "Register: argument 2 (signup) must be a Signup object"},
      {"Register", R"(["s", {"username": 5}])",
       "Register: argument 2 (signup) must be a Signup: sign-up fields: a field has the wrong type"},
      {"JoinInvite", R"(["s", ["c"], {}])", "JoinInvite: argument 2 (code) must be a text"},
      {"FetchFile", R"([{}])", "FetchFile: argument 1 (path) must be a text"},
  };
  ExpectFailures(cases);
}

// A stored file is answered by rewriting its path: "/orvy/file" goes in front of "/files/a.png",
// and the result is a JSON text, quotes included. The empty request log shows that the service is
// not asked for this.
TEST_F(OpsForward, FetchFileOfAStoredFileIsTheLocalRoute) {
  Result<std::string> r = Call("FetchFile", R"(["/files/a.png"])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, R"("/orvy/file/files/a.png")");
  EXPECT_TRUE(svc_.Requests().empty());
}

// Checks which addresses reach the opener. The operation answers success whether or not it opens
// something, so the record of opened addresses is the only thing that tells the cases apart.
TEST_F(OpsForward, OpenAttachmentOpensWebLinksOnly) {
  struct Case {
    std::string address;
    std::string opened;  // "" when nothing is opened
  };
  const std::vector<Case> cases = {
      // Not a well-formed address: nothing is guessed.
      {"/files/a b.pdf", ""},
      {"/files/a.pdf", svc_.url() + "/files/a.pdf"},
      {"https://example.com/x?y=1", "https://example.com/x?y=1"},
      {"HTTP://Example.com/", "HTTP://Example.com/"},
      {"file:///etc/passwd", ""},
      {"http:example.com", ""},
      {"https://", ""},
      {"javascript:alert(1)", ""},
      {"ftp://example.com/a", ""},
      {"files/a.pdf", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Emptied for each case, or an address opened by an earlier one would count for this one.
    opened_.clear();
    Result<std::string> r = Call("OpenAttachment", Json::array({c.address}).dump());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "");
    std::vector<std::string> want;
    // An empty expectation leaves the list empty, so a refused address must open nothing at all.
    if (!c.opened.empty()) want.push_back(c.opened);
    EXPECT_EQ(opened(), want);
  }
  // Without a server a path stays a path, which is no web link.
  core::CoreTestAccess::SetSession(*core_, "", "");
  // The last case opened nothing, but clearing here keeps this check independent of the order of
  // the table.
  opened_.clear();
  ASSERT_TRUE(Call("OpenAttachment", R"(["/files/a.pdf"])").ok());
  EXPECT_TRUE(opened().empty());
  // A failure of the opener is not reported.
  ctx_.open_external = [](const std::string&) -> Status { return Error("no handler"); };
  // The address has to be a good web link, or the failing opener would never be called and the
  // check would prove nothing.
  EXPECT_TRUE(Call("OpenAttachment", R"(["https://example.com/"])").ok());
}

TEST(OpsLinks, WebLink) {
  EXPECT_TRUE(WebLink("https://example.com"));
  EXPECT_TRUE(WebLink("hTTpS://example.com:8443/a#b"));
  EXPECT_TRUE(WebLink("http://127.0.0.1/"));
  EXPECT_FALSE(WebLink("https:///path"));
  EXPECT_FALSE(WebLink("https:example.com"));
  EXPECT_FALSE(WebLink("mailto:a@example.com"));
  EXPECT_FALSE(WebLink("//example.com/a"));
  EXPECT_FALSE(WebLink("https://exa mple.com/"));
}

// Every operation of the message and community side is in the table, and each shows its
// row for the dump.
TEST(OpsRegistry, HoldsEveryOperationWithItsRow) {
  // Kept by hand and apart from the table, so an operation that is dropped or renamed there fails
  // here. A new operation must be added to this list too, or the count below no longer matches.
  const std::vector<std::string> names = {
      // messages
      "Messages", "Thread", "SendMessage", "Send", "EditMessage", "DeleteMessage", "AddReaction", "RemoveReaction",
      "VotePoll", "ClosePoll", "Posts", "PatchPost", "SetForum", "SetAnnouncement", "SetTranslate", "Translate",
      "GuildTranslation", "Pins", "PinMessage", "UnpinMessage", "Saved", "SavedIDs", "SaveMessage", "UnsaveMessage",
      "Ack", "Search", "CreateDM", "CreateGroup", "LeaveConversation", "Typing", "TypingInThread", "View", "Members",
      "FetchFile", "OpenAttachment",
      // session
      "Hello", "Register", "Login", "JoinInvite", "SecondStep", "Logout", "Reconnect", "ServerURL",
      "GoogleRegister",
      // second steps and their management
      "TwoFactor", "ConfirmSecondStep", "StartTOTP", "ConfirmTOTP", "RemoveTOTP", "RenamePasskey", "RemovePasskey",
      "NewRecoveryCodes", "TurnOffTwoFactor", "SaveRecoveryCodes", "AdminTwoFactor", "AdminTwoFactorOff",
      "GoogleDisconnect", "ConfirmPassword",
      // guilds
      "CreateGuild", "ImportGuild", "JoinGuild", "UpdateGuild", "SetGuildDefaultNotifications", "SetGuildIcon",
      "SetGuildBanner", "ClearGuildBanner", "SetGuildLanding", "SetGuildDada", "SetGuildShowFire", "GuildBans",
      "LeaveGuild", "DeleteGuild", "AuditLog",
      // roles and members
      "CreateRole", "UpdateRole", "UpdateEveryoneRole", "ReorderRoles", "DeleteRole", "SetMemberRoles", "KickMember",
      "BanMember", "UnbanMember", "TimeoutMember", "EndTimeout",
      // channels, categories, invites, profile
      "CreateChannel", "UpdateChannel", "SetSlowMode", "MoveChannel", "DeleteChannel", "CreateCategory",
      "RenameCategory", "MoveCategory", "DeleteCategory", "CreateInvite", "UpdateProfile", "ChangePassword",
      "SetAvatar",
      // account, administration, community
      "Account", "SetEmail", "ResendEmailCode", "VerifyEmail", "AcceptTerms", "LegalSeen", "SetShowLastSeen",
      "SetShowUvo", "GetUser", "Report", "TransferGuild", "SetMemberNameEffect", "ClearMemberNameEffect",
      "SetNameEffect", "ClearNameEffect", "SetGuildTranslation", "AdminReports", "AdminResolve", "AdminSuspensions",
      "AdminUnsuspend", "AdminUploadMatches", "AdminResolveUploadMatch", "AdminDelisted", "AdminSetDelisted",
      "AdminVanity", "AdminTakeVanity", "AdminGuilds", "AdminChannel", "SetRules", "AcceptRules", "GuildInvites",
      "RevokeInvite", "InvitePreview", "Discover", "SetDiscovery", "PreviewGuild", "EndPreview", "JoinListed",
      "GuildVanity", "SetVanity", "DeleteVanity",
      // profile, plan, currency
      "SaveProfile", "SetPresenceMode", "ClearAvatar", "SetBanner", "ClearBanner", "SetNote", "SetGuildNick",
      "SetGuildAvatar", "ClearGuildAvatar", "SetMemberNick", "MyFlairs", "DeleteFlair", "MyBadges", "SetBadges",
      "Badge", "BadgeAward", "SeeBadges", "BadgeKeys", "CreateEmoji", "RenameEmoji", "DeleteEmoji", "Stickers",
      "MyStickers", "CreateSticker", "UpdateSticker", "DeleteSticker", "Shop", "Inventory", "GetItem", "GetBundle",
      "WearBanner", "PlanPrices", "PlanCheckout", "MyUvo", "UvoRenewal", "UvoCard", "ItemCheckout", "BundleCheckout",
      "SaleOffer", "Purchases", "Withdraw", "IxoCheckout", "MyIxo", "GuildIxo", "GiveIxo", "SetIxoRole", "Gifts",
      "ClaimGift", "CreatorPayouts", "AdminFlames", "AdminGifts", "AdminCreateGift", "AdminWithdrawGift",
      "AdminPlanPrice",
      // apps, commands, webhooks
      "MyApps", "CreateApp", "GetApp", "UpdateApp", "DeleteApp", "SetAppImage", "ClearAppImage", "ResetAppToken",
      "ResetAppSecret", "SetAppListing", "AppDirectory", "AdminApps", "AdminAppListing", "AdminAppFeatured",
      "GuildApps", "AddGuildApp", "RemoveGuildApp", "ConfigureApp", "RunCommand", "MessageAction", "ReplyAction",
      "SubmitForm", "PlayerAction", "GuildWebhooks", "CreateWebhook", "UpdateWebhook", "DeleteWebhook",
      "ResetWebhookToken", "SetWebhookAvatar", "ClearWebhookAvatar",
      // social, theme, showcase
      "AddFriend", "SetRelationship", "RemoveRelationship", "AddToGroup", "RemoveFromGroup", "TransferGroup",
      "SetNotifications", "ResetNotifications", "SetGuildOrder", "SetLace", "SetChannelOverride",
      "DeleteChannelOverride", "SetAppTheme", "Vitrin", "VitrinAdd", "VitrinChange", "VitrinRemove", "VitrinPicture",
      "SendGif",
      // voice: the engine's rows, the REST rows, the call keys and share previews
      "VoiceJoin", "VoiceJoinAudience", "VoiceLeave", "VoiceChannel", "VoiceHand", "VoiceSpeak", "VoiceMove",
      "VoiceDisconnect", "VoiceServerMute", "VoiceSpeaker", "VoiceToAudience", "StageAudience", "EndStage",
      "SetStageTopic", "SetChannelStatus", "VoiceSetMute", "VoiceSetDeafen", "VoiceMic", "VoiceSettings",
      "SetVoiceSettings", "SetUserVolume", "AudioDevices", "RecordPTTKey", "RecordWarCryKey", "CancelPTTRecord",
      "PushToTalkSupport", "OpenInputPermissionSettings", "OpenScreenPermissionSettings", "StartMicTest",
      "StopMicTest", "ShareSources", "GameShareSource", "StartShare", "SetShareQuality", "StopShare", "SetSharePreview",
      "StartCamera", "StopCamera", "CameraSupported", "CameraPresent", "VoiceCameras", "WatchShare", "WatchStreams", "StopWatch",
      "SetWatchQuality", "SetHearAll", "RequestKeyframe", "PlayVoiceChime", "PlaySound", "PlayLoop", "StopLoop",
      "WarCryArm", "WarCryDisarm", "WarCrySet", "VoiceWarCryKeys", "VoiceWarCryKey", "VoiceFrameKeys",
      "VoiceForgetFrameKeys", "VoiceKeys", "VoicePreviewKey", "StreamPreview",
      // operations with logic of their own
      "SetBirthDate", "RequestPasswordReset", "ConfirmPasswordReset", "DeleteAccount", "ExportAccount",
      "OpenServerPage", "Environment", "Environments", "SwitchEnvironment", "LogFile", "RevealLog", "CreateFlair",
      "OpenLink", "OpenAppWindow", "CloseAppWindow", "GifSearch", "GifShared",
      // analytics: the page's consent switches and its own copy of the client
      "AnalyticsStart", "AnalyticsForward", "AnalyticsConsent", "AnalyticsSetConsent"};
  const Registry& r = PageOperations();
  for (const std::string& n : names) {
    const Op* op = r.Find(n);
    // Stops the test at a missing name, since the next lines read through the pointer.
    ASSERT_NE(op, nullptr) << n;
    // The shape is a function that may be unset, and calling an empty std::function throws, so it
    // is checked before the call below.
    ASSERT_TRUE(op->shape) << n;
    EXPECT_GE(op->shape().size(), 3u) << n;
  }
  // Each listed name was found above, so equal counts mean that the table holds nothing beyond the
  // list, provided that no name is listed twice.
  EXPECT_EQ(r.All().size(), names.size());
  std::string dump = r.Dump();
  // A row whose HTTP method depends on an argument: "on" picks PUT or DELETE and is not sent in a
  // body, while {user} in the path is filled from the argument of that name.
  EXPECT_NE(dump.find("VoiceServerMute\n    args: user, on (boolean)\n"
                      "    PUT (DELETE when on is false) /api/v1/voice/{user}/mute\n    body: none\n    result: none\n"),
            std::string::npos)
      << dump;
  // A row with an optional query key. By this row, channel 3001 with before "" and limit 2 asks
  // for /api/v1/channels/3001/messages?limit=2, and before "9" adds &before=9. Spaces and line
  // breaks are compared too, so a change to the layout of the dump has to be made here as well.
  EXPECT_NE(dump.find("Messages\n    args: channel, before (text), limit (integer)\n"
                      "    GET /api/v1/channels/{channel}/messages[?]limit={limit}&before={before}; "
                      "before (left out when \"\" or \"0\"); \"?\" only before a key\n"
                      "    body: none\n    result: answer\n"),
            std::string::npos)
      << dump;
}

}  // namespace
}  // namespace orvy::shell::ops
