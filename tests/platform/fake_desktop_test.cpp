// The fake keeps the real desktop's logic: these tests hold for both.
#include "platform/fake_desktop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/embedded.h"

// Drives a FakeDesktop through the options it is built from: a service answering page calls, a
// middleware in front of the page's files, an event queue and quit hooks. Calls made with CallPage
// end in the service, while a Fetch passes the middleware and, unless answered there, goes on to
// the embedded files. Emitted and queued events gather in one list that the tests read back.
// Window tests make a window with CreateWindow, then inspect it through window(0), which also
// keeps a log of calls.
const orvy::platform::EmbeddedFiles& TestPage();

namespace orvy::platform {
namespace {

using nlohmann::ordered_json;

AppOptions Options() {
  AppOptions o;
  o.assets = &TestPage();
  o.service = [](const std::string& op, const ordered_json& args) -> Result<std::string> {
    if (op == "Echo") return args.dump();
    // A service error carries a code next to its message, which the page should find under
    // "cause"; the status 0 does not show in the reply.
    if (op == "Fail") return Error::Service(APIError{"two_factor", "second step needed", 0});
    return Error("unknown operation " + op);
  };
  return o;
}

TEST(FakeDesktop, PageCallsGoThroughTheBridge) {
  FakeDesktop d(Options());
  // The key z stays before a in the answer: the arguments are parsed and dumped as ordered_json,
  // where a sorting JSON type would swap them.
  EXPECT_EQ(d.CallPage(R"({"op":"Echo","args":["a",{"z":0,"a":1}]})"), R"({"result":["a",{"z":0,"a":1}]})");
  EXPECT_EQ(d.CallPage(R"({"op":"Fail","args":[]})"),
            R"({"error":{"message":"second step needed","cause":{"code":"two_factor","message":"second step needed"}}})");
  EXPECT_EQ(d.CallPage("garbage"), R"({"error":{"message":"the call is not JSON"}})");
}

TEST(FakeDesktop, RequestsPassTheMiddlewareFirstAndAllCarryOurOrigin) {
  AppOptions o = Options();
  std::vector<std::string> seen;
  std::mutex mu;
  o.middleware = [&](HttpHandler next) -> HttpHandler {
    return [&, next](std::shared_ptr<const HttpRequest> req, std::shared_ptr<Responder> r) {
      {
        // The test reads the list at its end under the same lock; this inner scope lets go of it
        // before any answer is given.
        std::lock_guard lock(mu);
        seen.push_back(req->method + " " + req->path);
      }
      if (req->headers.Get("Origin") == "https://evil.example") return r->Finish(HttpError(403, "forbidden"));
      if (req->path == "/echo-body") {
        auto body = ReadAll(*req->body, 1024);
        HttpResponse resp;
        resp.body = body.ok() ? *body : body.error().text();
        return r->Finish(resp);
      }
      if (req->path == "/later") {  // answered afterwards from another thread, as a long poll does
        // The copy of r keeps the responder alive after the handler has returned, so Fetch has to
        // wait for this thread's 204.
        std::thread([r] {
          HttpResponse resp;
          resp.status = 204;
          r->Finish(resp);
        }).detach();
        return;
      }
      next(std::move(req), std::move(r));
    };
  };
  FakeDesktop d(o);

  HttpRequest page;
  page.url = "orvyapp://localhost/";
  HttpResponse r = d.Fetch(page);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, TestPage().Find("/index.html")->data);
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "orvyapp://localhost");

  HttpRequest evil;
  evil.url = "orvyapp://localhost/data/hello.txt";
  evil.headers.Add("Origin", "https://evil.example");
  r = d.Fetch(evil);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  // The handler's 403 sets no such header itself, so it must be added to answers outside the
  // middleware.
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "orvyapp://localhost");

  HttpRequest post;
  post.method = "POST";
  post.url = "orvyapp://localhost/echo-body";
  post.body = ViewSource("chunk of an upload");
  EXPECT_EQ(d.Fetch(post).body, "chunk of an upload");

  HttpRequest later;
  later.url = "orvyapp://localhost/later";
  EXPECT_EQ(d.Fetch(later).status, 204);

  HttpRequest missing;
  missing.url = "orvyapp://localhost/missing";
  r = d.Fetch(missing);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "orvyapp://localhost");

  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /", "GET /data/hello.txt", "POST /echo-body", "GET /later",
                                            "GET /missing"}));
}

TEST(FakeDesktop, AHandlerThatThrowsOrForgetsAnswers500) {
  AppOptions o = Options();
  o.middleware = [](HttpHandler next) -> HttpHandler {
    return [next](std::shared_ptr<const HttpRequest> req, std::shared_ptr<Responder> r) {
      if (req->path == "/throw") throw std::runtime_error("boom");
      // Returning without keeping r or finishing it leaves nobody to answer, and Fetch must still
      // come back, with a 500.
      if (req->path == "/forget") return;
      next(req, r);
    };
  };
  FakeDesktop d(o);
  HttpRequest a, b;
  a.url = "orvyapp://localhost/throw";
  b.url = "orvyapp://localhost/forget";
  EXPECT_EQ(d.Fetch(a).status, 500);
  EXPECT_EQ(d.Fetch(b).status, 500);
}

TEST(FakeDesktop, EventsBeforeTheApplicationExistAreDropped) {
  AppOptions o = Options();
  o.events = std::make_shared<EventQueue>();
  // Pushed while no desktop exists yet, so it must be missing from the list below.
  o.events->Push("too:early", "1");
  FakeDesktop d(o);
  o.events->Push("gw:status", "\"connecting\"");
  // Push on the queue and Emit on the desktop end in the same list, in the order they were made.
  d.Emit("invite:open", R"({"code":"abc"})");
  EXPECT_EQ(d.events(), (std::vector<PageEvent>{{"gw:status", "\"connecting\""}, {"invite:open", R"({"code":"abc"})"}}));
}

TEST(FakeDesktop, QuitRunsTheHooksOnceAndEndsRun) {
  AppOptions o = Options();
  std::atomic<int> quits{0}, shutdowns{0};
  o.on_quit = [&] {
    ++quits;
    return true;
  };
  o.on_shutdown = [&] { ++shutdowns; };
  std::vector<std::vector<std::string>> launches;
  o.on_second_launch = [&](std::vector<std::string> args) { launches.push_back(std::move(args)); };
  FakeDesktop d(o);
  WindowOptions wo;
  wo.title = "Orvy";
  Window* w = d.CreateWindow(wo);
  std::atomic<bool> quitting{false};
  // Answering false keeps the window open, so the first UserClose fails and the window closes only
  // once quitting is set.
  w->OnClosing([&] { return quitting.load(); });

  EXPECT_FALSE(d.window(0)->UserClose());  // cancelled by the hook
  d.SecondLaunch({"orvy://invite/abc"});
  EXPECT_EQ(launches, (std::vector<std::vector<std::string>>{{"orvy://invite/abc"}}));

  std::thread runner([&] { EXPECT_TRUE(d.Run().ok()); });
  // Set before the quit is asked for, as the closing hook would otherwise still refuse.
  quitting = true;
  d.UserQuit();
  // A second request on top of UserQuit: both counters must stay at 1.
  d.Quit();
  runner.join();
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_TRUE(d.window(0)->closed());
  d.Emit("after", "1");
  EXPECT_TRUE(d.events().empty());
}

TEST(FakeWindow, StateFollowsTheCallsAndEventsFireOnChange) {
  FakeDesktop d(Options());
  WindowOptions wo;
  wo.start = WindowOptions::Start::minimised;
  Window* w = d.CreateWindow(wo);
  std::vector<std::string> fired;
  for (auto [e, name] : {std::pair{WindowEvent::show, "show"}, {WindowEvent::hide, "hide"},
                         {WindowEvent::minimise, "minimise"}, {WindowEvent::unminimise, "unminimise"},
                         {WindowEvent::restore, "restore"}, {WindowEvent::focus, "focus"}}) {
    // The name is copied into each callback, since the loop variable is gone by the time an event
    // fires.
    w->On(e, [&fired, name = std::string(name)] { fired.push_back(name); });
  }
  EXPECT_TRUE(w->Minimised());
  w->Show();  // already shown: no event
  w->Unminimise();
  w->Focus();
  w->Hide();
  EXPECT_FALSE(w->Visible());
  // Unminimise fires two events, unminimise and restore, while the Show on a shown window fires
  // none; the call log below still lists that Show and has no restore.
  EXPECT_EQ(fired, (std::vector<std::string>{"unminimise", "restore", "focus", "hide"}));
  EXPECT_EQ(d.window(0)->calls(), (std::vector<std::string>{"show", "unminimise", "focus", "hide"}));
}

}  // namespace
}  // namespace orvy::platform
