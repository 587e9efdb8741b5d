// Google and passkey steps through App on the FakeDesktop, against the fake chat service: the
// desktop records the page the step opens, and the test plays the browser with curl.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "browser_client.h"
#include "common/platform_info.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "shell/signin/browser_step.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using testing::Curl;
using testing::CurlAnswer;
using testing::ShellRun;
using namespace std::chrono_literals;

// The first value of each query key, decoded.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  // Text that is not a URI gives an empty map, so a later lookup yields an empty string and the
  // test's own expectation fails. For a repeated key, emplace keeps the value already there.
  auto u = boost::urls::parse_uri(url);
  if (!u) return out;
  for (auto p : u->params()) out.emplace(p.key, p.value);
  return out;
}

class BrowserSignIn : public ::testing::Test {
 protected:
  // The wait becomes the step's deadline. Ten minutes is far longer than a test runs, so a step
  // that ends under the default was ended by something else.
  void Start(std::chrono::milliseconds wait = 10min) {
    run_ = std::make_unique<ShellRun>(std::vector<std::string>{}, std::map<std::string, std::string>{},
                                      std::map<std::string, std::string>{},
                                      [wait](Launch& l) { l.deps.browser_wait = wait; });
    ASSERT_NE(run_->window(), nullptr);
  }
  void SetUp() override { Start(); }

  // A sign-in call returns only when its step ends, so it runs on a thread of its own while the
  // test plays the browser. The future comes from std::async, and its destructor waits for the
  // call: a test has to bring each step it starts to an end.
  std::future<ordered_json> Async(std::string op, ordered_json args = ordered_json::array()) {
    return std::async(std::launch::async, [this, op, args] { return run_->Call(op, args); });
  }
  // The page the step at `index` opened, once it has.
  std::string Opened(size_t index) {
    // Polls for at most 1000 times 10 ms, about ten seconds. The index counts the pages of the
    // whole run, Google and passkey together, in the order they were opened.
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::string> opened = run_->desktop()->opened_outside();
      if (opened.size() > index) return opened[index];
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no page opened";
    return {};
  }
  // The loopback address of a passkey page, through the fake's record of its hand-off.
  std::map<std::string, std::string> HandoffOf(const std::string& page) {
    // The marker "#passkey=" is nine characters long, so a page ending in "#passkey=abc" gives the
    // key "abc". The page address carries only this key; the redirect and the state are asked of
    // the fake service.
    std::string key = page.substr(page.find("#passkey=") + 9);
    CurlAnswer a = Curl(svc_.url() + "/test/passkey-handoffs/" + key);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = ordered_json::parse(a.body);
    return {{"redirect_uri", j["redirect_uri"]}, {"state", j["state"]}};
  }
  // Each match overwrites the one before, so the latest request to the path wins. With no such
  // request the result is a null JSON value.
  ordered_json LastBody(const std::string& path) {
    ordered_json body;
    for (const fake::Request& r : svc_.Requests()) {
      if (r.path() == path) body = ordered_json::parse(r.body);
    }
    return body;
  }
  // The payload is a JSON string, hence the parse. An empty entry is the event that takes the code
  // off the screen, so the list shows both when a code appeared and when it went.
  std::vector<std::string> Pairings() {
    std::vector<std::string> out;
    for (const auto& e : run_->desktop()->events()) {
      if (e.name == "passkey:pair") out.push_back(ordered_json::parse(e.json).get<std::string>());
    }
    return out;
  }
  // A step that would end wrongly gets 150 ms to do so. The future is only looked at, so it can
  // still be read later.
  static bool StillWaiting(std::future<ordered_json>& f) { return f.wait_for(150ms) == std::future_status::timeout; }
  // Blocks until the step ends and uses up the future, so it can be called once for each step.
  static std::string ErrorOf(std::future<ordered_json>& f) { return f.get()["error"].value("message", ""); }
  // The listener goes on a task of its own; it is gone within its grace.
  static void ExpectClosed(const std::string& redirect) {
    // Curl exits with 7 when it cannot connect. The loop allows up to 100 tries with 50 ms between
    // them, and the last exit status seen is the one checked.
    int exit = 0;
    for (int i = 0; i < 100 && exit != 7; ++i, std::this_thread::sleep_for(50ms)) exit = Curl(redirect + "/").exit;
    EXPECT_EQ(exit, 7) << "nothing listens at " << redirect;
  }

  // Members are destroyed in reverse order: the shell quits first, while the service and its
  // routes are still there to answer it.
  fake::FakeService svc_;
  fake::SignInRoutes routes_{svc_};
  std::unique_ptr<ShellRun> run_;
};

TEST_F(BrowserSignIn, GoogleSignInFinishesInTheBrowser) {
  // Starting minimised makes the return to the front visible: the window has to be restored as
  // well as shown and focused.
  run_->window()->Minimise();
  auto f = Async("GoogleSignIn", {svc_.url()});
  std::string page = Opened(0);
  EXPECT_TRUE(page.starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=fake&")) << page;
  auto q = QueryOf(page);
  const std::string redirect = q["redirect_uri"], state = q["state"], challenge = q["code_challenge"];
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  // 16 bytes are 128 bits; at six bits a character, without padding, that takes 22 characters.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(LastBody("/api/v1/auth/google/start")["login_hint"], "");

  // An unrelated path, a wrong state and a missing state: each is refused and none may end the
  // step, or any stray local request could cancel a sign-in.
  for (std::string target : {"/favicon.ico", "/?state=wrong&code=x", "/?code=x"}) {
    CurlAnswer a = Curl(redirect + target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  EXPECT_TRUE(StillWaiting(f));
  // Counted before the valid redirect, so the comparison below sees only the calls that the
  // redirect caused.
  size_t calls = run_->window()->calls().size();

  CurlAnswer a = Curl(redirect + "/?state=" + state + "&code=" + fake::SignInRoutes::kGoogleKnownCode);
  EXPECT_EQ(a.status, 200);
  // No language has been set in this run, and the empty language gives the English page.
  EXPECT_EQ(a.body, BrowserPage(StepKind::google, "", true));
  ordered_json reply = f.get();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_NE(reply["result"].value("token", ""), "");

  ordered_json sent = LastBody("/api/v1/auth/google");
  EXPECT_EQ(sent["client"], "desktop");
  EXPECT_EQ(sent["code"], fake::SignInRoutes::kGoogleKnownCode);
  // The exchange has to repeat the redirect address that the opened page carried.
  EXPECT_EQ(sent["redirect_uri"], redirect);
  EXPECT_EQ(sent["device_name"], platform_info::kDeviceName);
  std::string verifier = sent["code_verifier"];
  // 32 bytes written at six bits a character without padding come to 43 characters.
  EXPECT_EQ(verifier.size(), 43u);
  // The page carried only the challenge and the exchange carries the verifier. Hashing the second
  // into the first proves that both requests used the same key.
  EXPECT_EQ(ChallengeOf(verifier), challenge);

  std::vector<std::string> after = run_->window()->calls();
  // The order counts as well: the window is shown, then restored, then focused, with nothing else
  // in between.
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(calls), after.end()),
            (std::vector<std::string>{"show", "unminimise", "focus"}));
  EXPECT_FALSE(run_->window()->Minimised());
  ExpectClosed(redirect);
}

TEST_F(BrowserSignIn, ARedirectWithoutACodeIsACancelThatBringsTheWindowBack) {
  run_->window()->Minimise();
  // Taken after minimising, so that call is not part of the comparison.
  size_t calls = run_->window()->calls().size();
  auto f = Async("GoogleSignIn", {svc_.url()});
  auto q = QueryOf(Opened(0));
  // The state is right and only the code is missing, so the browser still gets a proper page with
  // status 200, the one for a cancelled step.
  CurlAnswer a = Curl(q["redirect_uri"] + "/?state=" + q["state"]);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, BrowserPage(StepKind::google, "en", false));
  EXPECT_EQ(ErrorOf(f), "google sign-in cancelled");
  std::vector<std::string> after = run_->window()->calls();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(calls), after.end()),
            (std::vector<std::string>{"show", "unminimise", "focus"}));
  // The single request is the one that started the step.
  EXPECT_TRUE(svc_.Requests().size() == 1u) << "no exchange after a cancel";
}

TEST_F(BrowserSignIn, ASecondGoogleStepCancelsTheFirstButNoPasskeyStep) {
  // The passkey step goes first so that it is already waiting when the Google steps replace each
  // other. Waiting for each page before starting the next step fixes the order: passkey 0, first
  // Google 1, second Google 2.
  auto passkey = Async("PasskeySignIn", {svc_.url()});
  Opened(0);
  auto first = Async("GoogleSignIn", {svc_.url()});
  Opened(1);
  auto second = Async("GoogleSignIn", {svc_.url()});
  std::string second_redirect = QueryOf(Opened(2))["redirect_uri"];
  EXPECT_EQ(ErrorOf(first), "google sign-in cancelled");
  EXPECT_TRUE(StillWaiting(second));
  EXPECT_TRUE(StillWaiting(passkey));

  // The reply is a null result whether or not a step was running; the step itself reports the
  // cancel through its own call.
  EXPECT_EQ(run_->Call("GoogleCancel").dump(), R"({"result":null})");
  EXPECT_EQ(ErrorOf(second), "google sign-in cancelled");
  ExpectClosed(second_redirect);
  EXPECT_TRUE(StillWaiting(passkey));
  EXPECT_EQ(run_->Call("PasskeyCancel").dump(), R"({"result":null})");
  EXPECT_EQ(ErrorOf(passkey), "passkey cancelled");
  // The code was shown once and cleared once, so the Google steps and their cancels sent no
  // pairing event.
  EXPECT_EQ(Pairings(), (std::vector<std::string>{"K7M2QX", ""}));

  // Nothing running: nothing happens.
  size_t events = run_->desktop()->events().size();
  EXPECT_EQ(run_->Call("GoogleCancel").dump(), R"({"result":null})");
  EXPECT_EQ(run_->Call("PasskeyCancel").dump(), R"({"result":null})");
  EXPECT_EQ(run_->desktop()->events().size(), events);
}

TEST_F(BrowserSignIn, TheDeadlineIsACancelThatLeavesTheWindowAlone) {
  // The shell that SetUp started has to quit first; the second one then runs with the short
  // deadline.
  run_.reset();
  Start(300ms);
  size_t calls = run_->window()->calls().size();
  auto f = Async("GoogleSignIn", {svc_.url()});
  std::string redirect = QueryOf(Opened(0))["redirect_uri"];
  EXPECT_EQ(ErrorOf(f), "google sign-in cancelled");
  // Unlike a redirect without a code, running out of time makes no window call, so the user is not
  // interrupted.
  EXPECT_EQ(run_->window()->calls().size(), calls);
  ExpectClosed(redirect);
}

TEST_F(BrowserSignIn, ACancelDuringTheStartOpensNothing) {
  // Tells the test that the start request has arrived. A promise can be set only once, so this
  // route serves a single start; the shared pointer lets the copyable handler hold it.
  auto entered = std::make_shared<std::promise<void>>();
  svc_.Route("POST", "/api/v1/auth/google/start", [entered](const fake::Request&) {
    entered->set_value();
    fake::Response r = fake::Json(200, R"({"url": "https://accounts.google.com/o/oauth2/v2/auth?x=1"})");
    // Holding the answer back for half a second leaves time for the cancel to arrive while the
    // start request is still under way.
    r.delay = 500ms;
    return r;
  });
  auto f = Async("GoogleSignIn", {svc_.url()});
  entered->get_future().wait();
  EXPECT_EQ(run_->Call("GoogleCancel").dump(), R"({"result":null})");
  EXPECT_EQ(ErrorOf(f), "google sign-in cancelled");
  EXPECT_TRUE(run_->desktop()->opened_outside().empty());
  // No page was opened to read the redirect from, so it is taken from the body of the start
  // request. The listener was already up by then and has to close on this path too.
  ExpectClosed(LastBody("/api/v1/auth/google/start")["redirect_uri"]);
}

TEST_F(BrowserSignIn, AStartPageThatIsNotHttpsEndsTheStep) {
  svc_.Route("POST", "/api/v1/auth/google/start", [](const fake::Request&) {
    // The address differs from a usable one in its scheme alone, so that is what the refusal rests
    // on.
    return fake::Json(200, R"({"url": "http://accounts.google.com/o/oauth2/v2/auth"})");
  });
  auto f = Async("GoogleSignIn", {svc_.url()});
  EXPECT_EQ(ErrorOf(f), "unexpected server response");
  EXPECT_TRUE(run_->desktop()->opened_outside().empty());
  ExpectClosed(LastBody("/api/v1/auth/google/start")["redirect_uri"]);
}

// Quitting does not wait for the browser.
TEST_F(BrowserSignIn, QuittingCancelsAWaitingStep) {
  auto google = Async("GoogleSignIn", {svc_.url()});
  Opened(0);
  auto passkey = Async("PasskeySignIn", {svc_.url()});
  Opened(1);
  // Both steps still have minutes to wait, so a quit that returns promptly must have cancelled
  // them. The desktop is gone after this line, and only the futures are read.
  EXPECT_EQ(run_->Quit(), 0);
  EXPECT_EQ(ErrorOf(google), "google sign-in cancelled");
  EXPECT_EQ(ErrorOf(passkey), "passkey cancelled");
}

// The older step ends after the newer one showed its code: that code stays on screen.
TEST_F(BrowserSignIn, OverlappingPasskeyStepsLeaveTheNewerPairingCode) {
  auto older = Async("PasskeySignIn", {svc_.url()});
  Opened(0);
  // Changed only after the older step has opened its page, so the older step holds K7M2QX and the
  // newer one gets H8N3WY. Two different codes make it possible to tell whose event is whose.
  routes_.Configure([](auto& c) { c.pairing = "H8N3WY"; });
  auto newer = Async("PasskeySecondStep", {svc_.url(), "ticket-1"});
  std::string page = Opened(1);
  // Both passkey operations share one place: a second-factor step cancels a sign-in step just as
  // another sign-in would.
  EXPECT_EQ(ErrorOf(older), "passkey cancelled");
  // There is no empty entry after H8N3WY, so the older step's end cleared nothing.
  EXPECT_EQ(Pairings(), (std::vector<std::string>{"K7M2QX", "H8N3WY"}));
  ordered_json handoff = LastBody("/api/v1/auth/passkey/handoff");
  EXPECT_EQ(handoff["purpose"], "second");
  EXPECT_EQ(handoff["ticket"], "ticket-1");

  auto h = HandoffOf(page);
  EXPECT_EQ(Curl(h["redirect_uri"] + "/?state=" + h["state"] + "&code=" + fake::SignInRoutes::kRedeemCode).status,
            200);
  ordered_json reply = newer.get();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_NE(reply["result"].value("token", ""), "");
  // The newer step is the last to show a code, so its own end does clear the screen.
  EXPECT_EQ(Pairings(), (std::vector<std::string>{"K7M2QX", "H8N3WY", ""}));
  ordered_json redeem = LastBody("/api/v1/auth/passkey/redeem");
  // The redeemed verifier belongs to the newer hand-off, the last one sent, and not to the step it
  // replaced.
  EXPECT_EQ(ChallengeOf(redeem.value("code_verifier", "")), handoff["code_challenge"]);
  EXPECT_EQ(redeem["device_name"], platform_info::kDeviceName);
}

TEST_F(BrowserSignIn, AccountStepsOnTheCurrentServer) {
  routes_.AddAccount("ada", "pw");
  // The account operations below are given no server address; they go to the server of this login.
  ASSERT_TRUE(run_->Call("Login", {svc_.url(), "ada", "pw"}).contains("result"));
  for (const char* path : {"/api/v1/account/passkeys/redeem", "/api/v1/account/google", "/api/v1/account/google/confirm"}) {
    // These routes accept any code, so the short ones below will do. What was sent is checked from
    // the recorded requests instead.
    svc_.Route("POST", path, [](const fake::Request&) { return fake::Json(200, R"({"ok":true})"); });
  }

  // Adding a passkey: the hand-off with its purpose and name, then the code redeemed.
  auto f = Async("AddPasskey", {"Work key"});
  auto h = HandoffOf(Opened(0));
  EXPECT_EQ(Curl(h["redirect_uri"] + "/?state=" + h["state"] + "&code=abc").status, 200);
  EXPECT_EQ(f.get().dump(), R"({"result":{"ok":true}})");
  ordered_json handoff = LastBody("/api/v1/account/passkeys/handoff");
  EXPECT_EQ(handoff["purpose"], "add");
  EXPECT_EQ(handoff["name"], "Work key");
  ordered_json redeem = LastBody("/api/v1/account/passkeys/redeem");
  EXPECT_EQ(redeem["code"], "abc");
  EXPECT_EQ(ChallengeOf(redeem.value("code_verifier", "")), handoff["code_challenge"]);

  // Connecting Google with a pending value is one request; without, a step first.
  svc_.ClearRequests();
  EXPECT_EQ(run_->Call("GoogleConnect", {"p-1"}).dump(), R"({"result":{"ok":true}})");
  // One request in total shows that the pending value went straight to the account, with no start
  // request and no page opened.
  ASSERT_EQ(svc_.Requests().size(), 1u);
  EXPECT_EQ(svc_.Requests()[0].body, R"({"pending":"p-1"})");

  auto connect = Async("GoogleConnect", {""});
  // Index 1, because the passkey page was the first of this run and connecting with a pending
  // value opened none.
  auto c = QueryOf(Opened(1));
  EXPECT_EQ(LastBody("/api/v1/auth/google/start")["login_hint"], "");
  EXPECT_EQ(Curl(c["redirect_uri"] + "/?state=" + c["state"] + "&code=g0").status, 200);
  EXPECT_EQ(connect.get().dump(), R"({"result":{"ok":true}})");
  ordered_json connected = LastBody("/api/v1/account/google");
  EXPECT_EQ(connected["code"], "g0");
  EXPECT_EQ(connected["redirect_uri"], c["redirect_uri"]);
  EXPECT_EQ(ChallengeOf(connected.value("code_verifier", "")), c["code_challenge"]);

  auto confirm = Async("GoogleConfirm", {"ada@example.com"});
  auto q = QueryOf(Opened(2));
  // The address given to the confirm step reaches the start request as the hint, where connecting
  // sent an empty one.
  EXPECT_EQ(LastBody("/api/v1/auth/google/start")["login_hint"], "ada@example.com");
  EXPECT_EQ(Curl(q["redirect_uri"] + "/?state=" + q["state"] + "&code=g1").status, 200);
  EXPECT_EQ(confirm.get().dump(), R"({"result":{"ok":true}})");
  ordered_json sent = LastBody("/api/v1/account/google/confirm");
  EXPECT_EQ(sent["client"], "desktop");
  EXPECT_EQ(sent["code"], "g1");
  EXPECT_EQ(sent["redirect_uri"], q["redirect_uri"]);
  // Each step has a key of its own, so this verifier must match the challenge of the third page.
  EXPECT_EQ(ChallengeOf(sent.value("code_verifier", "")), q["code_challenge"]);
}

}  // namespace
}  // namespace orvy::shell
