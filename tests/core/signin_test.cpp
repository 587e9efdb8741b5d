// The sign-up and sign-in calls of Core against the fake service's sign-in routes, which
// check every request; the credential store is the in-memory one.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "common/platform_info.h"
#include "core/core.h"
#include "core/core_test_access.h"
#include "core/memory_credential_store.h"
#include "core/proof_of_work.h"
#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"

namespace orvy::core {
namespace {

using nlohmann::json;
// The tests pass this same string to the sign-in calls and configure the fake's routes with it, so
// comparing a whole request body works on any platform.
const std::string kSigninDevice(platform_info::kDeviceName);

// Each test gets a new fixture, so a new fake service, an empty credential store and a Core
// without a session. A test calls Core with the fake's address, then looks at three sides of the
// result: the answer returned, the requests the fake recorded, and the state left in Core and the
// store.
class SignIn : public ::testing::Test {
 protected:
  // The routes are built on fake_, so fake_ has to be constructed first; the order of the member
  // declarations below ensures that.
  SignIn() : routes_(fake_) {
    routes_.Configure([](auto& c) { c.device_name = kSigninDevice; });
    routes_.AddAccount("ann", "pw");
    // With the second step switched on, a correct password for tom yields a ticket and no session,
    // while ann gets her token at once.
    routes_.AddAccount("tom", "pw2", /*second_step=*/true);
    CoreOptions o;
    o.credentials = keyring_;
    // Whatever variable Core asks for, it gets the temp folder's path. The pointer refers to the
    // string inside tmp_, so tmp_ has to live as long as Core may look up a variable.
    o.getenv = [this](const char*) { return tmp_.path().c_str(); };
    // The value is kept as JSON text, so a string event is stored with its quotes: K7M2QX becomes
    // "K7M2QX" in events_. The lock is needed because the gateway loop may emit while a test reads
    // the list.
    o.emit = [this](const std::string& event, const Json& value) {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, value.dump());
    };
    // Core is made last, when the store and the two callbacks it takes over are set up.
    core_ = std::make_unique<Core>(std::move(o));
  }

  // The body of the last request to that path.
  json lastBody(const std::string& target) {
    // Later matches overwrite earlier ones, so the newest request wins. Without a match the result
    // stays null, and a body that is not JSON gives a discarded value instead of an exception.
    json body;
    for (const auto& r : fake_.Requests()) {
      if (r.target == target) body = json::parse(r.body, nullptr, false);
    }
    return body;
  }
  // The REST requests; the gateway a sign-in starts may or may not have dialled yet.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      // The gateway request is left out because its timing differs from run to run, which would
      // make comparisons of the whole list unstable. An entry reads like "POST
      // /api/v1/auth/proof".
      if (r.path() != "/api/v1/gateway") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  // Call this after a successful sign-in: it expects the gateway started, the base URL set and the
  // token stored. The URL is compared without a trailing slash, also where the test typed one.
  void expectSignedIn() {
    EXPECT_TRUE(CoreTestAccess::GatewayStarted(*core_)) << "a sign-in starts the gateway";
    EXPECT_EQ(core_->BaseURL(), fake_.url());
    // Guards the back() on the next line, which must not be called on an empty list. A failed
    // ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_FALSE(routes_.Tokens().empty());
    // The stored token must be the newest one issued, so after a second sign-in this also shows
    // that the old token was replaced.
    EXPECT_EQ(keyring_->items()["production"], routes_.Tokens().back());
  }
  // A sign-in that fails or is still incomplete must leave nothing behind: no gateway, no base URL
  // and no stored credential. It holds only while nothing in the test has signed in yet.
  void expectSignedOut() {
    EXPECT_FALSE(CoreTestAccess::GatewayStarted(*core_));
    EXPECT_EQ(core_->BaseURL(), "");
    EXPECT_TRUE(keyring_->items().empty());
  }

  // Declared first and so destroyed last, because the getenv callback hands out a pointer into it.
  orvy::testing::TempDir tmp_;
  fake::FakeService fake_;
  fake::SignInRoutes routes_;
  // Shared with Core through its options, so the tests can read what Core stored.
  std::shared_ptr<MemoryCredentialStore> keyring_ = std::make_shared<MemoryCredentialStore>();
  // The events outlive the Core: its gateway loop may still emit until the Core is gone.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  // Declared last and so destroyed first, while the store, the events and the fake that it uses
  // still exist.
  std::unique_ptr<Core> core_;
};

TEST_F(SignIn, HelloAsksTheTypedServerWithoutAToken) {
  // The added slash must not end up doubled in the request path, as a typed address may well end
  // in one.
  auto r = core_->Hello(fake_.url() + "/");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(json::parse(*r)["passkey_rp_id"], "orvy.example");
  EXPECT_EQ(fake_.Requests().at(0).header("Authorization"), nullptr);

  // Blanks alone count as no address at all, and get a different message from an address with the
  // wrong scheme.
  EXPECT_EQ(core_->Hello("   ").error().text(), "enter the server address");
  EXPECT_EQ(core_->Hello("ftp://x.example").error().text(), "the server address must be http or https");
}

// Register asks the proof route before it signs up, even when the service then demands no proof.
// In that case the sign-up body must not have a "proof" key at all.
TEST_F(SignIn, RegisterWithoutASignUpCheck) {
  Signup s{"new", "New", "pw", "n@example.com", "2000-01-01", "7", false};
  SignInAnswer a = core_->Register(fake_.url(), s, kSigninDevice);
  ASSERT_FALSE(a.error) << a.error->text();
  EXPECT_EQ(json::parse(a.answer)["user"]["username"], "new");
  // The whole list is compared, so an extra request or a changed order fails here too.
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/v1/auth/proof", "POST /api/v1/auth/register"}));
  EXPECT_FALSE(lastBody("/api/v1/auth/register").contains("proof"));
  expectSignedIn();
}

// Here the service asks for 8 bits on the challenge "c-8", and Register has to send back that
// challenge with a nonce that solves it.
TEST_F(SignIn, RegisterSolvesTheSignUpCheck) {
  routes_.Configure([](auto& c) {
    c.proof_bits = 8;
    c.challenge = "c-8";
  });
  SignInAnswer a = core_->Register(fake_.url(), {"new", "New", "pw", "n@example.com", "", "", true}, kSigninDevice);
  ASSERT_FALSE(a.error) << a.error->text();
  json proof = lastBody("/api/v1/auth/register")["proof"];
  EXPECT_EQ(proof["challenge"], "c-8");
  // The expected nonce is worked out again from the same challenge and bit count, so both searches
  // must stop at the same number.
  EXPECT_EQ(proof["nonce"], SolveProof("c-8", 8).value());  // the first n, which the fake also checked
  expectSignedIn();
}

// Forty bits is the largest check Core takes on, as 41 is refused in SignUpCheckFailures. It is
// too much work to finish during a test, so only CancelWork can end the call.
TEST_F(SignIn, AFortyBitCheckGivesUpAtQuit) {
  routes_.Configure([](auto& c) {
    c.proof_bits = 40;
    c.challenge = "c-40";
  });
  // Register blocks while it solves the check, so it runs on a thread of its own and leaves this
  // one free to cancel.
  auto signup = std::async(std::launch::async, [&] {
    return core_->Register(fake_.url(), {"new", "", "pw", "", "", "", false}, kSigninDevice);
  });
  // The proof request shows that Register is under way; a cancel sent before that might find no
  // work to stop.
  ASSERT_TRUE(fake_.WaitForRequest(0).has_value());  // the check is being solved now
  core_->CancelWork();
  SignInAnswer a = signup.get();
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->text(), "the sign-up check was stopped: canceled");
  EXPECT_TRUE(a.error->is(ErrorKind::canceled));
  // The one request is the question for the check, so the cancel took effect before the register
  // call went out.
  EXPECT_EQ(targets(), std::vector<std::string>{"POST /api/v1/auth/proof"}) << "nothing signed up";
  expectSignedOut();
}

TEST_F(SignIn, SignUpCheckFailures) {
  struct Case {
    const char* name;
    fake::Response proof;
    std::string want;
  };
  // 41 bits is one more than the accepted limit of 40. A refusal by the service is passed on in
  // the service's own words, while an answer of the wrong shape gets a text that says what is
  // wrong with it.
  const Case cases[] = {
      {"too many bits", fake::Json(200, R"({"challenge":"c","bits":41})"),
       "the sign-up check asks for more than the app can do"},
      {"the check itself refused", fake::ApiError(429, "slow_down", "too many sign-ups", 1500), "too many sign-ups"},
      {"not an object", fake::Json(200, "[1]"), "sign-up check: not a JSON object"},
      {"bits as text", fake::Json(200, R"({"challenge":"c","bits":"8"})"), "sign-up check: \"bits\" is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, targets() would also list the requests of the earlier cases and the comparison
    // below would fail from the second case on.
    fake_.ClearRequests();
    fake::Response answer = c.proof;
    // This answer takes the place of the one from the sign-in routes. The handler keeps its own
    // copy of the response.
    fake_.Route("POST", "/api/v1/auth/proof", [answer](const fake::Request&) { return answer; });
    SignInAnswer a = core_->Register(fake_.url(), {"new", "", "pw", "", "", "", false}, kSigninDevice);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->text(), c.want);
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /api/v1/auth/proof"}) << "nothing signed up";
    expectSignedOut();
  }
}

// An invite code is free text placed in the path, so its special characters must be escaped: in
// "a/b c" the slash becomes %2F and the space %20. A bare slash would split the code into two
// segments and miss the route.
TEST_F(SignIn, JoinInviteKeepsTheCodeOneSegment) {
  routes_.AddInvite("a/b c");
  SignInAnswer a = core_->JoinInvite(fake_.url(), "a/b c", {"joe", "Joe", "pw", "", "", "", false}, kSigninDevice);
  ASSERT_FALSE(a.error) << a.error->text();
  // Only the last request is checked here, whatever Core sent before the join.
  EXPECT_EQ(targets().back(), "POST /api/v1/invites/a%2Fb%20c/join");
  expectSignedIn();
}

// A login goes from the typed address to an adopted session: the answer is handed back, its token
// is stored, and later calls use it without being given an address or a token.
TEST_F(SignIn, LoginAdoptsItsToken) {
  SignInAnswer a = core_->Login(fake_.url() + "/", "ann", "pw", kSigninDevice);
  ASSERT_FALSE(a.error) << a.error->text();
  EXPECT_EQ(json::parse(a.answer)["token"], routes_.Tokens().back());
  // Comparing the whole object means that an extra field in the body fails as well as a missing
  // one.
  EXPECT_EQ(lastBody("/api/v1/auth/login"), (json{{"username", "ann"}, {"password", "pw"}, {"device_name", kSigninDevice}}));
  expectSignedIn();
  // Requests from now on carry the adopted token.
  fake_.ClearRequests();
  (void)core_->REST("GET", "/api/v1/users/@me");
  // REST's result is ignored above, because the test is about the header the request carried and
  // not about the reply.
  EXPECT_EQ(*fake_.Requests().at(0).header("Authorization"), "Bearer " + routes_.Tokens().back());
}

TEST_F(SignIn, LoginFailuresChangeNoSession) {
  SignInAnswer a = core_->Login(fake_.url(), "ann", "wrong", kSigninDevice);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->text(), "wrong username or password");
  // api() is a pointer, so it is checked before its code is read. The error carries both the
  // service's text and its code.
  ASSERT_NE(a.error->api(), nullptr);
  EXPECT_EQ(a.error->api()->code, "invalid_credentials");
  expectSignedOut();
}

// A password that is right but not enough is no error: the answer carries a ticket, and the
// session begins only when SecondStep sends that ticket back with a valid code.
TEST_F(SignIn, SecondStep) {
  SignInAnswer a = core_->Login(fake_.url(), "tom", "pw2", kSigninDevice);
  ASSERT_FALSE(a.error);
  std::string ticket = json::parse(a.answer)["two_factor"]["ticket"];
  // The ticket alone must not start the gateway or store anything.
  expectSignedOut();

  // A wrong code does not use up the ticket, as the same one is accepted in the next call.
  SignInAnswer wrong = core_->SecondStep(fake_.url(), ticket, {{"code", "000000"}}, kSigninDevice);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->text(), "wrong code");
  expectSignedOut();

  SignInAnswer right = core_->SecondStep(fake_.url(), ticket, {{"code", fake::SignInRoutes::kSecondStepCode}}, kSigninDevice);
  ASSERT_FALSE(right.error) << right.error->text();
  // The fields given by the caller are merged with the ticket and the device name into one flat
  // object.
  EXPECT_EQ(lastBody("/api/v1/auth/two-factor"),
            (json{{"ticket", ticket}, {"device_name", kSigninDevice}, {"code", fake::SignInRoutes::kSecondStepCode}}));
  expectSignedIn();

  // The recovery code works the same way.
  a = core_->Login(fake_.url(), "tom", "pw2", kSigninDevice);
  // The new login gives a ticket of its own. The session from the first half is still there, so
  // the final check shows that the newer token has replaced it.
  ticket = json::parse(a.answer)["two_factor"]["ticket"];
  right = core_->SecondStep(fake_.url(), ticket, {{"recovery_code", fake::SignInRoutes::kRecoveryCode}}, kSigninDevice);
  ASSERT_FALSE(right.error) << right.error->text();
  expectSignedIn();
}

// Only a ticket with text in it counts as an open second step. With an empty one the answer is
// treated as a finished sign-in, which must hold a token, and this one does not.
TEST_F(SignIn, AnEmptyTicketOwesNoSecondStepAndNeedsAToken) {
  fake_.Route("POST", "/api/v1/auth/login", [](const fake::Request&) {
    return fake::Json(200, R"({"two_factor":{"ticket":""},"user":{"id":"1"}})");
  });
  SignInAnswer a = core_->Login(fake_.url(), "ann", "pw", kSigninDevice);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->text(), "unexpected server response");
  EXPECT_EQ(a.answer, R"({"two_factor":{"ticket":""},"user":{"id":"1"}})") << "the answer comes back anyway";
  expectSignedOut();
}

// Both steps of a reset go to the typed server without a session. A wrong code reports the
// service's error, and the right code still works afterwards.
TEST_F(SignIn, PasswordReset) {
  EXPECT_TRUE(core_->RequestPasswordReset(fake_.url(), "a@example.com").ok());
  EXPECT_EQ(lastBody("/api/v1/auth/password-reset"), (json{{"email", "a@example.com"}}));
  Status wrong = core_->ConfirmPasswordReset(fake_.url(), "a@example.com", "nope", "new-pw");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "wrong code");
  EXPECT_TRUE(core_->ConfirmPasswordReset(fake_.url(), "a@example.com", fake::SignInRoutes::kResetCode, "new-pw").ok());
  EXPECT_EQ(lastBody("/api/v1/auth/password-reset/confirm"),
            (json{{"email", "a@example.com"}, {"code", fake::SignInRoutes::kResetCode}, {"password", "new-pw"}}));
  // Even a confirmed reset does not sign the user in; that takes a login with the new password.
  expectSignedOut();
}

// The URL comes from the server and is meant to be opened in a browser, so Core accepts it only if
// it is https and its host is accounts.google.com.
TEST_F(SignIn, GoogleStartOpensOnlyTheSignInHost) {
  auto url = core_->GoogleStart(fake_.url(), "desktop", "http://127.0.0.1:5000/cb", "st", "ch", "a@example.com");
  ASSERT_TRUE(url.ok()) << url.error().text();
  EXPECT_EQ(*url,
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=fake&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb"
            "&state=st&code_challenge=ch");
  // Shows which argument lands in which field, which matters because the arguments are all plain
  // strings and easily swapped.
  EXPECT_EQ(lastBody("/api/v1/auth/google/start"),
            (json{{"client", "desktop"}, {"redirect_uri", "http://127.0.0.1:5000/cb"}, {"state", "st"},
                  {"code_challenge", "ch"}, {"login_hint", "a@example.com"}}));

  // Each address breaks one thing: the first has the wrong scheme, the second a foreign host, and
  // the third a user name in front of the right host.
  for (std::string bad : {"http://accounts.google.com/", "https://evil.example/", "https://u@accounts.google.com/"}) {
    routes_.Configure([&](auto& c) { c.google_url = bad; });
    auto r = core_->GoogleStart(fake_.url(), "desktop", "r", "s", "c", "");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "unexpected server response");
  }
  // An answer without any URL gets the same error as one with a bad URL.
  fake_.Route("POST", "/api/v1/auth/google/start", [](const fake::Request&) { return fake::Json(200, "{}"); });
  EXPECT_EQ(core_->GoogleStart(fake_.url(), "d", "r", "s", "c", "").error().text(), "unexpected server response");
}

// A Google code can end in two ways: a known account is signed in directly, while an unknown one
// gets a pending registration that GoogleRegister completes.
TEST_F(SignIn, GoogleSignInAndRegister) {
  GoogleCode unknown{"desktop", "new-user-code", "verifier", "http://127.0.0.1:1/cb"};
  SignInAnswer a = core_->GoogleSignIn(fake_.url(), unknown, kSigninDevice);
  ASSERT_FALSE(a.error) << "no token is no error";
  EXPECT_EQ(json::parse(a.answer)["pending"], fake::SignInRoutes::kPendingRegistration);
  expectSignedOut();

  // The sign-up data has "ignored" as its password and true as its last flag, yet neither may show
  // up in the body, as checked below.
  a = core_->GoogleRegister(fake_.url(), fake::SignInRoutes::kPendingRegistration, "",
                            {"gnew", "G New", "ignored", "g@example.com", "1999-09-09", "7", true}, kSigninDevice);
  ASSERT_FALSE(a.error) << a.error->text();
  json body = lastBody("/api/v1/auth/google/register");
  EXPECT_FALSE(body.contains("password"));
  EXPECT_FALSE(body.contains("name_only"));
  expectSignedIn();

  GoogleCode known{"desktop", fake::SignInRoutes::kGoogleKnownCode, "verifier", "http://127.0.0.1:1/cb"};
  a = core_->GoogleSignIn(fake_.url(), known, kSigninDevice);
  ASSERT_FALSE(a.error) << a.error->text();
  EXPECT_EQ(lastBody("/api/v1/auth/google"),
            (json{{"client", "desktop"}, {"code", known.code}, {"code_verifier", "verifier"},
                  {"redirect_uri", "http://127.0.0.1:1/cb"}, {"device_name", kSigninDevice}}));
  expectSignedIn();
}

// Core makes two requests: one for the handoff, then a hello to learn the passkey host that the
// handoff URL has to match. Only then does it return the URL and the pairing code.
TEST_F(SignIn, PasskeyHandoffIsChecked) {
  auto h = core_->PasskeyHandoff(fake_.url(), {{"purpose", "signin"}, {"state", "s1"}});
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->url, "https://orvy.example/#passkey=handoff-000000000001");
  EXPECT_EQ(h->pairing, "K7M2QX");
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/v1/auth/passkey/handoff", "GET /api/v1/hello"}));

  struct Case {
    std::string url, pairing, rp;
  };
  // In order: a host other than the passkey host, a query before the fragment, a pairing code with
  // the letter I, one with the digit 0, and a service that names no passkey host. Each of them
  // alone must be enough to refuse the handoff.
  const Case bad[] = {
      {"https://evil.example/#passkey=abcdefghijklmnopqrstuvwxyz", "K7M2QX", "orvy.example"},
      {"https://orvy.example/?#passkey=abcdefghijklmnopqrstuvwxyz", "K7M2QX", "orvy.example"},
      {"https://orvy.example/#passkey=abcdefghijklmnopqrstuvwxyz", "K7M2QI", "orvy.example"},
      {"https://orvy.example/#passkey=abcdefghijklmnopqrstuvwxyz", "K7M2Q0", "orvy.example"},
      {"https://orvy.example/#passkey=abcdefghijklmnopqrstuvwxyz", "K7M2QX", ""},
  };
  for (const Case& c : bad) {
    // All three values are set each time, so nothing is left over from the case before.
    routes_.Configure([&](auto& cfg) {
      cfg.handoff_url = c.url;
      cfg.pairing = c.pairing;
      cfg.passkey_rp_id = c.rp;
    });
    auto r = core_->PasskeyHandoff(fake_.url(), {{"purpose", "signin"}});
    ASSERT_FALSE(r.ok()) << c.url << " " << c.pairing;
    EXPECT_EQ(r.error().text(), "unexpected server response");
  }

  fake_.Route("GET", "/api/v1/hello", [](const fake::Request&) { return fake::Html(502); });
  // Puts the good handoff answer back after the bad cases, so the 502 can come only from the
  // hello.
  routes_.Configure([](auto& cfg) { cfg = fake::SignInRoutes::Config{}; });
  EXPECT_EQ(core_->PasskeyHandoff(fake_.url(), {{"purpose", "signin"}}).error().text(), "server error (502)");
}

// Unlike PasskeyHandoff this call takes no address, so without a session it has nowhere to go and
// reports "not connected".
TEST_F(SignIn, AccountHandoffUsesTheSession) {
  auto r = core_->AccountHandoff({{"purpose", "add"}, {"name", "Laptop"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not connected");

  ASSERT_FALSE(core_->Login(fake_.url(), "ann", "pw", kSigninDevice).error);
  // Drops the login request, so that the positions 0 and 1 below mean the handoff and the hello.
  fake_.ClearRequests();
  r = core_->AccountHandoff({{"purpose", "add"}, {"name", "Laptop"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->pairing, "K7M2QX");
  EXPECT_EQ(*fake_.Requests().at(0).header("Authorization"), "Bearer " + routes_.Tokens().back());
  EXPECT_EQ(fake_.Requests().at(1).header("Authorization"), nullptr) << "the hello goes without a token";
}

// A refused code changes nothing, and the same Core can redeem a good one right afterwards.
TEST_F(SignIn, PasskeyRedeem) {
  SignInAnswer wrong = core_->PasskeyRedeem(fake_.url(), "stale", "v", kSigninDevice);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->text(), "the passkey sign-in expired");
  expectSignedOut();
  SignInAnswer a = core_->PasskeyRedeem(fake_.url(), fake::SignInRoutes::kRedeemCode, "v", kSigninDevice);
  ASSERT_FALSE(a.error) << a.error->text();
  expectSignedIn();
}

// A 200 answer without a token is a failure, but the caller still gets the raw answer next to the
// error.
TEST_F(SignIn, AnswerWithoutTokenIsReturnedWithTheError) {
  fake_.Route("POST", "/api/v1/auth/passkey/redeem", [](const fake::Request&) {
    return fake::Json(200, R"({"user":{"id":"9"}})");
  });
  SignInAnswer a = core_->PasskeyRedeem(fake_.url(), "c", "v", kSigninDevice);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->text(), "unexpected server response");
  EXPECT_EQ(a.answer, R"({"user":{"id":"9"}})");
  expectSignedOut();
}

// The log names who signed in, and never the token or the password; a failed sign-in
// writes no such line.
TEST_F(SignIn, ASignInIsLoggedByTheUserNameAlone) {
  struct Case {
    const char* answer;  // the service's login answer; empty: the real route
    const char* password;
    const char* line;  // the line expected; empty: none
  };
  // The two cases on the real route must come first, because a replaced route stays replaced for
  // the rest of the loop. A username that is no string, like 7, is left out of the line. In the
  // "eve" case the JSON \n becomes a real line break, which the log must write as backslash and n.
  const Case cases[] = {
      {"", "pw", "session: signed in as \"ann\"\n"},
      {"", "not-her-password", ""},
      {R"({"token":"tok-secret-1"})", "pw-secret", "session: signed in\n"},
      {R"({"token":"tok-secret-2","user":{"username":7}})", "pw-secret", "session: signed in\n"},
      // A name that would begin a line of its own stays on this one.
      {R"({"token":"tok-secret-3","user":{"username":"eve\nfake: line"}})", "pw-secret",
       "session: signed in as \"eve\\nfake: line\"\n"},
      {R"({"user":{"username":"ann"}})", "pw-secret", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " / " + c.password);
    if (*c.answer != '\0') {
      std::string answer = c.answer;
      fake_.Route("POST", "/api/v1/auth/login", [answer](const fake::Request&) { return fake::Json(200, answer); });
    }
    ::testing::internal::CaptureStderr();
    SignInAnswer a = core_->Login(fake_.url(), "ann", c.password, kSigninDevice);
    // The gateway is stopped while stderr is still captured, so whatever it logged until then is
    // searched as well.
    core_->StopGateway();
    std::string log = ::testing::internal::GetCapturedStderr();
    size_t at = log.find("session: signed in");
    if (*c.line == '\0') {
      EXPECT_EQ(at, std::string::npos) << log;
    } else {
      ASSERT_NE(at, std::string::npos) << log;
      // Cuts out one line with its line end: if the text starts at 10 and the line break is at 37,
      // the length is 37 + 1 - 10 = 28, which is the "ann" line in full.
      EXPECT_EQ(log.substr(at, log.find('\n', at) + 1 - at), c.line);
    }
    // The made-up tokens and "pw-secret" all contain this word, so one search covers them. Tokens
    // issued by the real route do not have to, so the next line looks for each of those by its
    // value.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    for (const std::string& token : routes_.Tokens()) EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
}

// The empty code must be passed on as an event too, and not be dropped.
TEST_F(SignIn, ShowPairingTellsThePage) {
  core_->ShowPairing("K7M2QX");
  core_->ShowPairing("");
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{{"passkey:pair", "\"K7M2QX\""},
                                                                     {"passkey:pair", "\"\""}}));
}

}  // namespace
}  // namespace orvy::core
