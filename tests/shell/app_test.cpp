// The shell's start-up, links, window events and shutdown on a FakeDesktop: the logic of the
// program without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <future>
#include <condition_variable>
#include <deque>
#include <thread>

#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "media/fake_input_tap.h"
#include "media/audio/key_names.h"
#include "media/audio/voice_audio.h"
#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using platform::PageEvent;
using platform::WindowOptions;
using testing::ShellRun;

// The unknown value later is passed over and the next start argument counts, and the match is
// case-sensitive: Hidden opens a normal window. A start that is hidden, minimised or in the
// background is reported to analytics as inactive once, an active start not at all.
TEST(Startup, MainWindowPerLaunchMode) {
  struct Case {
    std::vector<std::string> args;
    WindowOptions::Start start;
    bool inactive;
  } cases[] = {
      {{}, WindowOptions::Start::normal, false},
      {{"--start=hidden"}, WindowOptions::Start::hidden, true},
      {{"--start=minimised"}, WindowOptions::Start::minimised, true},
      {{"--start=background"}, WindowOptions::Start::normal, true},
      {{"--start=later", "--start=hidden"}, WindowOptions::Start::hidden, true},
      {{"--start=Hidden"}, WindowOptions::Start::normal, false},
  };
  for (const auto& c : cases) {
    ShellRun run(c.args);
    ASSERT_NE(run.window(), nullptr);
    const WindowOptions& o = run.window()->options();
    EXPECT_EQ(o.title, "Orvy");
    EXPECT_EQ(o.name, "main");
    EXPECT_EQ(o.url, "/");
    EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height, o.max_width, o.max_height),
              std::make_tuple(1180, 760, 860, 540, 0, 0));
    EXPECT_TRUE(o.resizable);
    EXPECT_FALSE(o.frameless);
    EXPECT_EQ(std::tie(o.background.r, o.background.g, o.background.b, o.background.a),
              std::make_tuple(uint8_t{18}, uint8_t{14}, uint8_t{11}, uint8_t{255}));
    EXPECT_EQ(o.start, c.start) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.journal().Count("analytics inactive"), c.inactive ? 1u : 0u) << ::testing::PrintToString(c.args);
  }
}

TEST(Startup, LinksAtLaunchWaitForBootAndAreHandedOverOnce) {
  // Of several links of one kind the last one wins, so invite/second replaces invite/first, and
  // its trailing slash is dropped. The bare scheme leaves nothing pending.
  ShellRun run({"orvy://app/42", "orvy://invite/first", "orvy://", "orvy://invite/second/"});
  ordered_json boot = run.Call("Boot")["result"];
  EXPECT_EQ(boot["pending_app"], "42");
  EXPECT_EQ(boot["pending_invite"], "second");
  EXPECT_TRUE(run.desktop()->events().empty()) << "links at launch are no events";
  // Boot empties the pending links as it hands them over, so a page that loads again does not open
  // them twice.
  ordered_json again = run.Call("Boot")["result"];
  EXPECT_EQ(again["pending_app"], "");
  EXPECT_EQ(again["pending_invite"], "");
}

TEST(Startup, BootWithoutASession) {
  ShellRun run({});
  ordered_json reply = run.Call("Boot");
  // Compares the dumped text, which also pins the order of the keys.
  EXPECT_EQ(reply.dump(), R"({"result":{"server_url":"","has_token":false,"pending_invite":"","pending_app":"",)"
                          R"("environment":"production","environment_server":""}})");
}

TEST(Startup, SecondLaunchShowsTheWindowThenEmitsItsLinks) {
  ShellRun run({"--start=minimised"});
  run.window()->Hide();
  // Counts the calls made so far, the Hide among them, so that the comparison sees only what the
  // second launch did.
  size_t before = run.window()->calls().size();
  // The second launch's own start argument does not keep the window hidden. app/x gives no event,
  // while the invite and the numeric app id arrive in the order of the arguments.
  run.desktop()->SecondLaunch({"--start=hidden", "orvy://invite/abc", "orvy://app/7", "orvy://app/x"});
  std::vector<std::string> calls = run.window()->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"show", "unminimise", "focus"}));
  EXPECT_TRUE(run.window()->Visible());
  EXPECT_FALSE(run.window()->Minimised());
  EXPECT_EQ(run.desktop()->events(), (std::vector<PageEvent>{{"invite:open", R"({"code":"abc"})"},
                                                              {"app:open", R"({"id":"7"})"}}));
  // A link opened while running, and a reopen, take the same roads.
  run.desktop()->OpenUrl("orvy://app//0042/");
  // The extra slashes around the id go, but its leading zeros stay, since the id is handled as
  // text.
  EXPECT_EQ(run.desktop()->events().back(), (PageEvent{"app:open", R"({"id":"0042"})"}));
  EXPECT_EQ(run.Call("Boot")["result"]["pending_app"], "") << "links while running are not pending";
}

TEST(Startup, UpdateLinkFailsVisiblyWithNothingWaiting) {
  ShellRun run({});
  run.desktop()->OpenUrl("orvy://update/");
  // The link's work runs as a task, so its events are complete only once the tasks have ended.
  run.app().WaitForTasks();
  // The install's own offer of the state, the failure, and the state once more.
  EXPECT_EQ(run.desktop()->events(),
            (std::vector<PageEvent>{{"update:state", R"({"state":""})"},
                                    {"update:state",
                                     R"({"state":"error","version":"","message":"no update is waiting"})"},
                                    {"update:state", R"({"state":""})"}}));
  // With two slashes after the word the link is not taken for an update link, so the three events
  // from before remain the only ones.
  run.desktop()->OpenUrl("orvy://update//");
  run.app().WaitForTasks();
  EXPECT_EQ(run.desktop()->events().size(), 3u);
}

TEST(Startup, TheEngineStartsFromTheSavedVoiceSettings) {
  media::VoiceSettings half = media::DefaultVoiceSettings();
  half.output_volume = 0.5;
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    media::VoiceSettings want;
  };
  // One key of the wrong type discards the file as a whole: in the last case the valid
  // output_volume of 0.5 beside studio is not kept either.
  const Case cases[] = {
      {"no file", {}, media::DefaultVoiceSettings()},
      {"one key", {{"voice.json", R"({"output_volume": 0.5})"}}, half},
      {"not JSON", {{"voice.json", "{output_volume"}}, media::DefaultVoiceSettings()},
      {"a key of the wrong type", {{"voice.json", R"({"output_volume": 0.5, "studio": "yes"})"}},
       media::DefaultVoiceSettings()},
  };
  for (const Case& c : cases) {
    ShellRun run({}, {}, c.files);
    EXPECT_EQ(run.app().engine().Settings(), c.want) << c.name;
  }
}

// The audio side keeps the volume in the engine's settings, as the real one does.
class VolumeAudio final : public media::AbsentAudio {
 public:
  using AbsentAudio::AbsentAudio;
  void SetUserVolume(const std::string& user, double gain) override {
    std::lock_guard lock(s_.mu());
    s_.fields().settings.user_volumes[user] = gain;
  }
};

TEST(Startup, AUserVolumeComesBackWithTheNextRun) {
  auto tweak = [](Launch& launch) {
    launch.deps.engine.audio = [](media::EngineServices& s) { return std::make_unique<VolumeAudio>(s); };
  };
  std::string saved;
  {
    ShellRun run({}, {}, {}, tweak);
    EXPECT_EQ(run.Call("SetUserVolume", {"9", 1.5}).dump(), R"({"result":null})");
    // The file is read right after the call and without waiting, so the volume has to be on disk
    // when the reply comes, not just at the quit.
    std::ifstream in(std::filesystem::path(run.config_dir()) / "voice.json", std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The saved text is the only thing passed on from the first run, which has ended by now.
  ShellRun again({}, {}, {{"voice.json", saved}}, tweak);
  EXPECT_EQ(again.app().engine().Settings().user_volumes, (std::map<std::string, double>{{"9", 1.5}}));
  EXPECT_EQ(again.Call("VoiceSettings")["result"]["user_volumes"].dump(), R"({"9":1.5})");
  EXPECT_EQ(again.Call("VoiceSettings")["result"]["output_volume"], 1.0) << "the rest keeps its defaults";
}

// The real audio side on a key listener that withholds the right or fails: the page gets its
// code word for the right, the plain error otherwise, and the keys' event for a binding.
TEST(Startup, KeyRecordingAndBindingsWithoutTheRightToListen) {
  auto tap = std::make_shared<media::testing::FakeInputTap>();
  // The tap is shared with the test, which changes its answer and presses its keys while the app
  // listens through the same object.
  auto tweak = [&tap](Launch& launch) {
    media::VoiceAudioOptions audio;
    audio.input = media::InputHub::Make(tap);
    launch.deps.engine.audio = media::MakeVoiceAudio(audio);
  };
  ShellRun run({}, {}, {}, tweak);
  tap->answer = media::InputTap::kNoPermission;
  EXPECT_EQ(run.Call("RecordPTTKey")["error"]["message"], "input_permission");
  EXPECT_EQ(run.Call("RecordWarCryKey")["error"]["message"], "input_permission");
  // The binding itself is accepted although the keys cannot be heard; the page learns of it
  // through the event. The refused recordings above sent none, as the single entry in the list
  // shows.
  EXPECT_EQ(run.Call("SetVoiceSettings", {ordered_json{{"mute_key", "F5"}}}).dump(), R"({"result":null})");
  EXPECT_EQ(run.desktop()->events(), (std::vector<PageEvent>{{"voice:ptt_permission", "{}"}}));
  tap->answer = media::InputTap::kFailed;
  EXPECT_EQ(run.Call("RecordPTTKey")["error"]["message"], "could not listen for the push-to-talk key");
  tap->answer = media::InputTap::kRunning;
  // The call returns only when the recording has ended, so it runs on a second thread. The keys
  // may be pressed only after the tap runs, or the recording would miss them.
  auto recording = std::async(std::launch::async, [&run] { return run.Call("RecordPTTKey"); });
  while (!tap->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tap->Press(media::KeyCodes().at("Left Control"), true);
  tap->Press(media::KeyCodes().at("F2"), true);
  tap->Press(media::KeyCodes().at("Left Control"), false);
  tap->Press(media::KeyCodes().at("F2"), false);
  EXPECT_EQ(recording.get()["result"], "Left Control + F2");
  recording = std::async(std::launch::async, [&run] { return run.Call("RecordPTTKey"); });
  while (!tap->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancelling succeeds for its caller, and the waiting recording ends with an error of its own.
  EXPECT_EQ(run.Call("CancelPTTRecord").dump(), R"({"result":null})");
  EXPECT_EQ(recording.get()["error"]["message"], "canceled");
}

TEST(Startup, TheEnginesEventsGoToThePageAndShareFramesToTheHub) {
  ShellRun run({});
  media::Engine& engine = run.app().media_engine();
  engine.emit("voice:error", ordered_json{{"message", "room full"}});
  // share:h264 is taken out of the event stream for the frame hub and must not reach the page,
  // while voice:error above passes on under its own name.
  engine.emit("share:h264", ordered_json{{"user_id", "42"},
                                         {"data", ordered_json::binary({0, 0, 0, 1, 0x65})},
                                         {"key", true},
                                         {"seq", 7},
                                         {"at", 1700000000000}});
  // user_id is a number, data is a text, and seq and at are missing, yet a record is still made,
  // with empty texts and zeros.
  engine.emit("share:h264", ordered_json{{"user_id", 9}, {"data", "not bytes"}});  // wrong types count as empty
  engine.emit("share:h264", ordered_json::array());                             // not a map: dropped
  EXPECT_EQ(run.desktop()->events(), (std::vector<PageEvent>{{"voice:error", R"({"message":"room full"})"}}));
  auto gone = std::make_shared<platform::Cancellation>();
  std::deque<std::string> records = run.app().frames().Take(gone);
  // The explicit length of 5 keeps the leading zero bytes; a plain C string would end at the first
  // of them.
  EXPECT_EQ(records, (std::deque<std::string>{FrameHub::Record("42", std::string("\0\0\0\1\x65", 5), 7, 1700000000000),
                                              FrameHub::Record("", "", 0, 0)}));
}

TEST(Startup, FocusFeedsAnalyticsAndTheIdleClock) {
  ShellRun run({});
  EXPECT_EQ(run.app().unfocused_at(), 1'000'000'000) << "App starts unfocused since its start";
  run.window()->Simulate(platform::WindowEvent::focus);
  EXPECT_TRUE(run.app().focused());
  // The clock is moved between focus and blur, so the time of the blur cannot be mistaken for the
  // start time.
  run.now_ns = 5'000'000'000;
  run.window()->Simulate(platform::WindowEvent::blur);
  EXPECT_FALSE(run.app().focused());
  EXPECT_EQ(run.app().unfocused_at(), 5'000'000'000);
  // Each of these gives one window changed line and leaves the analytics state alone.
  for (auto e : {platform::WindowEvent::minimise, platform::WindowEvent::restore}) run.window()->Simulate(e);
  std::vector<std::string> lines = run.journal().lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"watchers start", "analytics active", "analytics inactive",
                                             "window changed", "window changed"}));
}

TEST(Startup, OperationsAndTheirErrors) {
  ShellRun run({});
  EXPECT_EQ(run.Call("NoSuchThing")["error"]["message"], R"(unknown operation "NoSuchThing")");
  EXPECT_EQ(run.Call("SetLanguage")["error"]["message"], "SetLanguage takes 1 argument, not 0");
  EXPECT_EQ(run.Call("SetLanguage", {42})["error"]["message"], "SetLanguage: argument 1 must be a text");
  EXPECT_EQ(run.Call("Boot", {1})["error"]["message"], "Boot takes 0 arguments, not 1");
  EXPECT_EQ(run.Call("ShowMain").dump(), R"({"result":null})");
}

TEST(Startup, SignInThenBootStartsTheSession) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  routes.AddAccount("duo", "duo-password", /*second_step=*/true);
  ShellRun run({});
  EXPECT_EQ(run.Call("SetLanguage", {"tr"}).dump(), R"({"result":null})");
  run.Call("Hello", {service.url()});
  // The last request is the one Hello has just made; it must already carry the language set before
  // it.
  auto hello = service.Requests().back();
  ASSERT_NE(hello.header("Accept-Language"), nullptr);
  EXPECT_EQ(*hello.header("Accept-Language"), "tr");

  ordered_json wrong = run.Call("Login", {service.url(), "demo", "nope"});
  EXPECT_TRUE(wrong.contains("error")) << wrong.dump();

  ordered_json owed = run.Call("Login", {service.url(), "duo", "duo-password"});
  // An account with a second step gets a ticket from Login and its token only from SecondStep.
  std::string ticket = owed["result"]["two_factor"]["ticket"];
  EXPECT_FALSE(ticket.empty()) << owed.dump();
  // A wrong code does not use up the ticket: the next call succeeds with the same one.
  ordered_json bad = run.Call("SecondStep", {service.url(), ticket, "code", "000000"});
  EXPECT_TRUE(bad.contains("error")) << bad.dump();
  ordered_json done = run.Call("SecondStep", {service.url(), ticket, "code", fake::SignInRoutes::kSecondStepCode});
  EXPECT_FALSE(done["result"]["token"].get<std::string>().empty()) << done.dump();

  ordered_json boot = run.Call("Boot")["result"];
  EXPECT_EQ(boot["server_url"], service.url());
  EXPECT_EQ(boot["has_token"], true);
  // The token is kept under the name of the environment, which Boot reports as production.
  EXPECT_EQ(run.keyring().items().count("production"), 1u);
}

// Another local user who could write config.json could point it at their own server: such
// a file is not read, so the stored token goes nowhere.
TEST(Startup, ASettingsFileOthersCouldWriteSendsTheTokenNowhere) {
  // Differs from the running user whoever that is, root included.
  const uid_t other = ::geteuid() + 4242;
  struct Case {
    std::string what;
    // Returns 0 when the change was made, as chown and chmod do, so a case that cannot be set up
    // can be told from one that fails.
    std::function<int(const std::filesystem::path& dir)> spoil;
    bool identifies;
  } cases[] = {
      {"our own private file", [](auto&) { return 0; }, true},
      {"a config.json of another user", [&](auto& d) { return ::chown((d / "config.json").c_str(), other, 0); }, false},
      {"a group-writable config.json", [](auto& d) { return ::chmod((d / "config.json").c_str(), 0660); }, false},
      {"a folder of another user", [&](auto& d) { return ::chown(d.c_str(), other, 0); }, false},
      {"a folder anyone may write", [](auto& d) { return ::chmod(d.c_str(), 0777); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::FakeService service;
    ShellRun run({});
    run.app().WaitForTasks();  // start-up's own saves are done: nothing narrows the folder again
    std::filesystem::path dir = run.config_dir();
    // The mode is set explicitly afterwards because a new file takes its mode from the umask; each
    // case must start from a private file and differ only by its spoil.
    std::ofstream(dir / "config.json") << ordered_json{{"server_url", service.url()}}.dump();
    ::chmod((dir / "config.json").c_str(), 0600);
    // The token is in the keyring in every case, so a false has_token below means that Boot left
    // it unused, not that there was none.
    run.keyring().setItem("production", "tok");
    // chown to another user fails without root, and such a case is skipped. As root the change has
    // to work, so a failure there fails the test.
    if (c.spoil(dir) != 0) {
      ASSERT_NE(::geteuid(), 0u);
      continue;  // giving a file away needs root
    }
    ordered_json boot = run.Call("Boot")["result"];
    EXPECT_EQ(boot["has_token"], c.identifies);
    EXPECT_EQ(boot["server_url"], c.identifies ? service.url() : "");
    if (c.identifies) {
      // The IDENTIFY message with the token shows that the first case really connects; without it
      // the zero counts of the others would prove little.
      auto identify = service.WaitForGatewayMessage(0);
      ASSERT_TRUE(identify.has_value());
      EXPECT_NE(identify->find(R"("token":"tok")"), std::string::npos) << *identify;
    }
    // The quit comes before the counting, so a late connection attempt cannot slip in after the
    // check.
    EXPECT_EQ(run.Quit(), 0);
    if (!c.identifies) {
      EXPECT_EQ(service.Connections(), 0u) << "nothing reached the server the file names";
      EXPECT_TRUE(service.GatewayMessages().empty());
    }
  }
}

TEST(Startup, UploadSweepAndIconVersionAtStart) {
  orvy::testing::TempDir keep;
  std::filesystem::path config;
  {
    ShellRun first({});
    config = first.config_dir();
    // Start-up's own tasks have to end first, or its sweep of uploads could remove the files laid
    // down below.
    first.app().WaitForTasks();
    // Folders of an earlier run, and the preferences with a key of another part.
    std::filesystem::create_directories(config / "uploads" / "0123abcd" / "sub");
    std::ofstream(config / "uploads" / "stray.bin") << "x";
    std::ofstream(config / "app.json") << R"({"share_activity":true,"later_key":[1]})";
    // The copy is taken while the first run lives and lies in keep, which is declared first and so
    // outlasts both runs.
    std::filesystem::copy(config, keep.path() / "cfg", std::filesystem::copy_options::recursive);
  }
  // ORVY_CONFIG_DIR makes the second run start on the copy, with the leftovers and preferences
  // that an earlier run would have left.
  ShellRun second({}, {{"ORVY_CONFIG_DIR", (keep.path() / "cfg").string()}});
  second.app().WaitForTasks();
  std::filesystem::path cfg = keep.path() / "cfg";
  EXPECT_TRUE(std::filesystem::is_directory(cfg / "uploads"));
  EXPECT_TRUE(std::filesystem::is_empty(cfg / "uploads")) << "leftovers of earlier runs are swept";
  auto prefs = [&] {
    std::ifstream in(cfg / "app.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Outside a bundle there is no icon to refresh: nothing is stored, the next start tries again.
  EXPECT_EQ(prefs(), R"({"share_activity":true,"later_key":[1]})");
  // A change keeps the other keys and writes the file privately.
  EXPECT_EQ(second.Call("SetAutoUpdate", ordered_json::array({false})).dump(), R"({"result":null})");
  EXPECT_EQ(prefs(), R"({"auto_update":false,"share_activity":true,"later_key":[1]})");
  struct stat st {};
  ASSERT_EQ(stat((cfg / "app.json").c_str(), &st), 0);
  // The mask leaves out the file type bits. The test wrote the file with the umask's mode, often
  // readable by others, so 0600 shows that the rewrite narrowed it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Startup, TheGateRefusesOtherSitesEvenForThePage) {
  ShellRun run({});
  platform::HttpRequest page;
  page.url = "orvyapp://localhost/";
  // Without a foreign origin the page is served, so the 403 below comes from the headers and not
  // from the address.
  EXPECT_EQ(run.desktop()->Fetch(page).status, 200);
  // Either header alone is enough for the refusal, on the page, on a script and on the long poll
  // alike. Each round builds a new request, so the headers do not pile up.
  for (auto [name, value] : {std::pair{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}) {
    for (const char* url : {"orvyapp://localhost/", "orvyapp://localhost/app.js", "orvyapp://localhost/orvy/frames"}) {
      platform::HttpRequest r;
      r.url = url;
      r.headers.Add(name, value);
      platform::HttpResponse resp = run.desktop()->Fetch(r);
      EXPECT_EQ(resp.status, 403) << url;
      EXPECT_EQ(resp.body, "forbidden\n");
    }
  }
  platform::HttpRequest near;
  near.url = "orvyapp://localhost/orvy/frames/";
  EXPECT_EQ(run.desktop()->Fetch(near).status, 404) << "only the exact path is the long poll";
}

}  // namespace
}  // namespace orvy::shell

namespace orvy::shell {
namespace {

// The gateway answers every IDENTIFY with READY, and counts the sockets that end. The
// count is shared with the service's thread, which may end a socket after this goes.
class GatewayScript {
 public:
  explicit GatewayScript(fake::FakeService& service) {
    fake::GatewayHooks hooks;
    // Messages other than IDENTIFY are passed over. A test compares the READY text letter for
    // letter, so a change here must be made there as well.
    hooks.on_message = [](const std::shared_ptr<fake::GatewayConn>& conn, const std::string& text) {
      if (text.find("\"IDENTIFY\"") == std::string::npos) return;
      conn->Send(R"({"t":"READY","d":{"user":{"id":"1"},"desktop_release":"0.9.7"}})");
    };
    hooks.on_end = [count = count_](const std::shared_ptr<fake::GatewayConn>&) {
      std::lock_guard lock(count->mu);
      ++count->ended;
      count->cv.notify_all();
    };
    service.SetGatewayHooks(hooks);
  }
  // Counts from the start of the script and not from the call, so the end of a second socket is
  // awaited with 2. Gives false after ten seconds.
  bool AwaitEnded(int n) {
    std::unique_lock lock(count_->mu);
    return count_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return count_->ended >= n; });
  }

 private:
  struct Count {
    std::mutex mu;  // guards ended
    std::condition_variable cv;
    int ended = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// By the clock, not by a count of looks: after a flood each look copies tens of thousands of
// events, and a busy machine makes every look slower still.
bool AwaitEvent(ShellRun& run, const PageEvent& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    auto events = run.desktop()->events();
    // The search goes from the newest event back, and an event from before the call counts too, so
    // this cannot tell a second occurrence from the first.
    if (std::find(events.rbegin(), events.rend(), want) != events.rend()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The fake service with the demo account and the gateway above.
struct DemoService {
  DemoService() : routes(service), gateway(service) { routes.AddAccount("demo", "demo-password"); }
  bool SignIn(ShellRun& run) { return run.Call("Login", {service.url(), "demo", "demo-password"}).contains("result"); }

  // service is declared first because routes and gateway are built on it; members are built in
  // this order and destroyed in reverse.
  fake::FakeService service;
  fake::SignInRoutes routes;
  GatewayScript gateway;
};

TEST(Gateway, SignInBootAndShutdownDriveTheGateway) {
  DemoService demo;
  fake::FakeService& service = demo.service;
  GatewayScript& gateway = demo.gateway;
  ShellRun run({});
  ASSERT_TRUE(demo.SignIn(run));
  // Gateway connections are numbered from 0, so the 1 below is the one that Boot opens.
  ASSERT_NE(service.WaitForGateway(0), nullptr) << "a sign-in starts the gateway";
  EXPECT_TRUE(AwaitEvent(run, {"gw:status", R"("online")"}));
  EXPECT_TRUE(AwaitEvent(run, {"gw", R"({"t":"READY","d":{"user":{"id":"1"},"desktop_release":"0.9.7"}})"}));

  // Boot with a stored token starts the gateway afresh.
  EXPECT_EQ(run.Call("Boot")["result"]["has_token"], true);
  EXPECT_NE(service.WaitForGateway(1), nullptr);
  EXPECT_TRUE(gateway.AwaitEnded(1)) << "the earlier socket ends";
  // A socket stopped before its upgrade ended has nothing to close; this one has identified.
  ASSERT_TRUE(service.WaitForGatewayMessage(1));

  EXPECT_EQ(run.Quit(), 0);
  EXPECT_TRUE(gateway.AwaitEnded(2)) << "the shutdown order stops the gateway";
  // The service records a close as it arrives, and the quit waited for its answer.
  EXPECT_EQ(service.WaitForGatewayClose(1, std::chrono::milliseconds(0)), 1000)
      << "the service had the close 1000 before the quit returned";
}

TEST(Startup, ClosingHidesAndQuittingShutsDownOnceInOrder) {
  DemoService demo;
  ShellRun run({});
  ASSERT_TRUE(demo.SignIn(run));
  // The gateway has to be up before the quit, or the journal could not be expected to say so at
  // the engine's close.
  ASSERT_TRUE(AwaitEvent(run, {"gw:status", R"("online")"}));

  platform::FakeWindow* w = run.window();
  EXPECT_FALSE(w->UserClose()) << "the close is cancelled";
  EXPECT_FALSE(w->Visible());
  EXPECT_FALSE(w->closed());
  run.desktop()->Reopen();
  EXPECT_TRUE(w->Visible());

  // What each step of the shutdown finds of the gateway tells where its stop came. A second
  // quit comes while the first one shuts down (the desktop is gone once it has).
  run.journal().Watch([&run](const std::string& line) -> std::string {
    // The text returned is noted in the journal after the line, and an empty one adds nothing.
    if (line != "engine close" && line != "analytics close") return "";
    if (line == "engine close") run.desktop()->UserQuit();
    return run.app().core().GatewayReady() ? "gateway up" : "gateway stopped";
  });
  size_t before = run.journal().lines().size();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run.Quit(), 0);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = run.journal().lines();
  // The gateway still runs at the engine's close and is stopped by the time analytics closes, so
  // its stop lies between the two.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{"engine close", "gateway up", "analytics close", "gateway stopped"}));
  EXPECT_TRUE(demo.gateway.AwaitEnded(1));
  // The whole order lies between the two lines, each written once.
  size_t begun = log.find("orvy 0.9.6 shutting down\n"), done = log.find("orvy 0.9.6 shut down\n");
  ASSERT_NE(begun, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(begun, done);
  EXPECT_EQ(log.find("orvy 0.9.6 shutting down", begun + 1), std::string::npos) << "the order runs once";
}

TEST(Gateway, ServerFilesThroughTheLocalRoute) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  service.Route("GET", "/files/*", [](const fake::Request& r) {
    fake::Response resp;
    resp.headers = {{"Content-Type", "image/png"}, {"ETag", "\"v1\""}};
    // The answer echoes the target, so the body checked below shows that the path with its escape
    // and the query reach the server unchanged. It has no Cache-Control; the one in the reply is
    // the local route's own.
    resp.body = "PNG bytes of " + r.target;
    return resp;
  });
  ShellRun run({});
  platform::HttpRequest req;
  req.url = "orvyapp://localhost/orvy/file/files/a%20b.png?size=64";
  EXPECT_EQ(run.desktop()->Fetch(req).status, 502) << "no server, no server file";

  ASSERT_TRUE(run.Call("Login", {service.url(), "demo", "demo-password"}).contains("result"));
  platform::HttpResponse resp = run.desktop()->Fetch(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "PNG bytes of /files/a%20b.png?size=64");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(resp.headers.Get("ETag"), "\"v1\"");
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "private, max-age=3600");
  const fake::Request* auth = nullptr;
  // auth will point into this local copy, which has to outlive it.
  auto requests = service.Requests();
  for (const auto& r : requests) {
    if (r.path().rfind("/files/", 0) == 0) auth = &r;
  }
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->header("Authorization"), nullptr) << "the session's token stays with the API";
}

// A file link's query may be its signature: the log names a failed file without it.
TEST(Gateway, AFailedServerFileIsLoggedWithoutItsQuery) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  // Makes the fetch fail, so that the local route answers 502 and writes its log line.
  service.Route("GET", "/files/*", [](const fake::Request&) { return fake::Reset(); });
  ShellRun run({});
  ASSERT_TRUE(run.Call("Login", {service.url(), "demo", "demo-password"}).contains("result"));
  platform::HttpRequest req;
  req.url = "orvyapp://localhost/orvy/file/files/gone.png?sig=s3cr3t&exp=99";
  ::testing::internal::CaptureStderr();
  platform::HttpResponse resp = run.desktop()->Fetch(req);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(resp.status, 502);
  EXPECT_NE(log.find("file: GET \"" + service.url() + "/files/gone.png\": "), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

// The mappings of the process: a thread's stack stays mapped until it is joined.
size_t Mappings() {
  std::ifstream maps("/proc/self/maps");
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(maps), {}, '\n'));
}

// Finished tasks are let go as others start, not kept to the quit.
TEST(Tasks, FinishedTasksAreLetGo) {
  ShellRun run({});
  run.app().WaitForTasks();
  const size_t before = Mappings();
  // Each task is awaited before the next starts, so stacks that pile up can only be those of
  // finished tasks.
  for (int i = 0; i < 300; ++i) {
    std::promise<void> done;
    run.app().Go([&done] { done.set_value(); });
    done.get_future().wait();
  }
  // If each of the 300 stacks stayed mapped, the count would grow by at least 300; 100 leaves room
  // for the app's own tasks and for the allocator.
  EXPECT_LT(Mappings(), before + 100) << "300 finished tasks";
  // The last few may not have marked themselves done yet, and the app runs tasks of its own.
  EXPECT_LT(run.app().TaskCount(), 10u);
  EXPECT_EQ(run.Quit(), 0);
}

// 40,000 release notices from the service (2 MB) fold into one check: no thread each.
TEST(Gateway, AFloodOfReleaseNoticesStartsNoThreadEach) {
  DemoService demo;
  ShellRun run({});
  ASSERT_TRUE(demo.SignIn(run));
  auto conn = demo.service.WaitForGateway(0);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(AwaitEvent(run, {"gw:status", R"("online")"}));
  // The tasks of start-up and sign-in end first, so that the baseline is not taken while they
  // still come and go.
  run.app().WaitForTasks();
  const size_t before = Mappings();
  for (int i = 0; i < 40000; ++i) conn->Send(R"({"t":"DESKTOP_RELEASE","d":{"version":"9.9.9"}})");
  // The messages arrive in order, so once the page has this marker the notices before it have been
  // taken in.
  conn->Send(R"({"t":"FLOOD_END","d":{}})");
  ASSERT_TRUE(AwaitEvent(run, {"gw", R"({"t":"FLOOD_END","d":{}})"}));
  EXPECT_LT(Mappings(), before + 200);
  EXPECT_LE(run.app().TaskCount(), 4u);
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
}  // namespace orvy::shell
