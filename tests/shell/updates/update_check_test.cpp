// Update checks, notices, the idle rule and restarts, on a TLS feed of a private fake service
// serving bundles that Python signed. The clock, the tick, the due time, the idle limit and
// the wait before a launch are the test's: nothing here sleeps for them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "shell/updates/update_download.h"
#include "shell/updates/update_install.h"
#include "shell/updates/updates.h"
#include "signed_bundles.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;

std::string TempDir(const char* prefix) {
  std::string pattern = fs::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

using EventList = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

struct Feed {
  std::mutex mu;
  std::condition_variable cv;
  int status = 200;
  std::string body = "[]";
  int asked = 0;
  bool hold = false;  // requests wait while set
};

struct Checks : ::testing::Test {
  fake::FakeService svc{{.tls = true}};
  std::string root, bundle;
  Feed feed;
  std::optional<std::string> prefs_bytes;
  std::mutex mu;  // guards what the hooks record and set below
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> journal;  // launches, claims, quits, exits, posts, waits
  std::string channel;
  WindowUse window;
  Status launch_result;
  std::function<void(std::function<void()>)> go;  // empty: the updater's own tasks
  // The looks at the launched build before it proves itself (as the new process would,
  // settling its trial); -1: it never does.
  int proves_after = 0;
  std::string launched;  // the bundle on trial that was launched last
  int looks = 0;
  Status post_result;
  bool desktop = false;
  std::atomic<int64_t> now{1000 * kSecond};
  std::unique_ptr<Updates> updates;

  void SetUp() override {
    testing::Made().Serve(svc);
    svc.Route("GET", "/releases.json", [this](const fake::Request&) {
      std::unique_lock lock(feed.mu);
      ++feed.asked;
      feed.cv.notify_all();
      feed.cv.wait(lock, [&] { return !feed.hold; });
      fake::Response r;
      r.status = feed.status;
      r.body = feed.body;
      return r;
    });
    Make();
  }

  // A new updater on a new bundle, with nothing recorded; or, as the next start, on the
  // bundle of the last.
  void Make(bool next_start = false) {
    const testing::Bundles& b = testing::Made();
    if (!next_start) {
      root = TempDir("orvy-checks-");
      bundle = root + "/Orvy";
      fs::create_directories(bundle + "/bin");
      fs::create_directories(root + "/tmp");
      std::ofstream(bundle + "/bundle.json") << R"({"identifier":"se.quillmoor.orvy","version":"0.9.6"})";
      std::ofstream(bundle + "/bin/orvy") << "#!/bin/sh\n";
    }
    UpdaterSetup s;
    s.version = "0.9.6";
    s.key = b.key;
    s.ca_pem = svc.ca_pem();
    s.feed_url = svc.url() + "/releases.json";
    s.temp_dir = root + "/tmp";
    s.bundle_path = [this]() -> Result<std::string> { return bundle; };
    s.applications_dir = root + "/no-applications";
    Updates::Timing t;
    t.now_ns = [this] { return now.load(); };
    t.sleep = [this](std::chrono::milliseconds wait) {
      Note("wait " + std::to_string(wait.count()));
      std::unique_lock lock(mu);
      if (!launched.empty() && proves_after > 0 && ++looks == proves_after) {
        lock.unlock();
        Prove();
      }
    };
    t.tick = 1h;  // the test ticks
    t.proof_wait = 300ms;
    t.proof_poll = 100ms;
    updates = std::make_unique<Updates>(
        Updates::Hooks{
            .emit = [this](const std::string& n, const OrderedJson& v) {
              std::lock_guard lock(mu);
              events.emplace_back(n, v.dump());
              changed.notify_all();
            },
            .prefs = PrefsFile{[this] {
                                 std::lock_guard lock(mu);
                                 return prefs_bytes;
                               },
                               [this](std::string_view bytes) {
                                 std::lock_guard lock(mu);
                                 prefs_bytes = std::string(bytes);
                               }},
            .channel = [this] {
              std::lock_guard lock(mu);
              return channel;
            },
            .window = [this] {
              std::lock_guard lock(mu);
              return window;
            },
            .notify = [this](const std::string& title, const std::string& body) {
              Note("post " + title + " / " + body);
              std::lock_guard lock(mu);
              return post_result;
            },
            .go = go,
            .launch = [this](const std::string& trial, const std::string& mode) {
              Note("launch " + mode);
              std::unique_lock lock(mu);
              if (!launch_result) return launch_result;
              launched = trial;
              looks = 0;
              if (proves_after == 0) {
                lock.unlock();
                Prove();
              }
              return Status(Ok());
            },
            .release_claim = [this] { Note("release claim"); },
            .reclaim = [this] { Note("reclaim"); },
            .quit = [this] {
              Note("quit");
              std::lock_guard lock(mu);
              return desktop;
            },
            .exit = [this](int status) { Note("exit " + std::to_string(status)); },
        },
        s, t);
  }
  void TearDown() override {
    {
      std::lock_guard lock(feed.mu);
      feed.hold = false;
    }
    feed.cv.notify_all();
    updates.reset();
    fs::remove_all(root);
  }
  void Remake() {
    TearDown();
    prefs_bytes.reset();
    ClearRecords();
    Make();
  }

  // What the launched build does once its page has loaded.
  void Prove() {
    std::string trial;
    {
      std::lock_guard lock(mu);
      trial = launched;
    }
    Status st = SettleTrial(trial, bundle, Completed(UpdaterSetup{}));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  void Note(const std::string& what) {
    std::lock_guard lock(mu);
    journal.push_back(what);
    changed.notify_all();
  }
  void Offer(const std::string& name, int status = 200) {
    std::lock_guard lock(feed.mu);
    feed.status = status;
    if (name.empty()) {
      feed.body = "[]";
      return;
    }
    OrderedJson release;
    to_json(release, testing::Made().ReleaseOf(name, svc.url()));
    feed.body = OrderedJson::array({release}).dump();
  }
  void OfferBody(int status, std::string body) {
    std::lock_guard lock(feed.mu);
    feed.status = status;
    feed.body = std::move(body);
  }
  int Asked() {
    std::lock_guard lock(feed.mu);
    return feed.asked;
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu);
    return journal;
  }
  void ClearRecords() {
    std::lock_guard lock(mu);
    events.clear();
    journal.clear();
  }
  // Stages 0.9.7 through a background check, as the tick would.
  void Stage() {
    Offer("good");
    updates->RunUpdateCheck();
    ASSERT_EQ(updates->StagedVersion(), "0.9.7");
    ClearRecords();
  }
  std::string InstalledVersion() { return testing::ReadAll(bundle + "/bundle.json"); }
  Lines Beside() {
    Lines names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};


TEST_F(Checks, TheStartupCheckAnswersWithoutFailing) {
  const std::string check = std::string(kSafetyCheck);
  struct Case {
    std::string name;
    std::string prefs;  // "" for none
    std::string offer;  // a case of the signed bundles, "" for an empty feed
    int status = 200;
    std::string body = "";  // instead of the offer when not empty
    std::string answer;     // the whole answer, or its start when `prefix`
    bool prefix = false;
    Lines journal = {};
  } cases[] = {
      {"off", R"({"auto_update":false})", "good", 200, "", R"({"status":"skipped"})"},
      {"empty feed", "", "", 200, "", R"({"status":"none"})"},
      {"not newer", "", "", 200, R"([{"version":"0.9.6","assets":[]}])", R"({"status":"none"})"},
      {"HTTP error", "", "", 503, "down", R"({"status":"error","message":"release feed: HTTP 503"})"},
      {"not JSON", "", "", 200, "<html>", R"({"status":"error","message":"release feed: )", true},
      {"staging error", "", "wrong_digest", 200, "",
       R"({"status":"error","message":")" + check +
           R"x( (the download's sha256 isn't the one the release feed gives)","version":"0.9.7"})x"},
      {"restarting", "", "good", 200, "", R"({"status":"restarting","version":"0.9.7"})", false,
       {"wait 700", "release claim", "launch ", "quit", "exit 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remake();
    if (!c.prefs.empty()) prefs_bytes = c.prefs;
    c.body.empty() ? Offer(c.offer, c.status) : OfferBody(c.status, c.body);
    std::string answer = updates->StartupUpdateCheck().dump();
    if (c.prefix) {
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    updates->WaitForTasks();
    EXPECT_EQ(Journal(), c.journal);
    EXPECT_TRUE(updates->started());
    bool staged = c.name == "restarting";
    EXPECT_EQ(updates->StagedVersion(), staged ? "0.9.7" : "");
    EXPECT_NE(InstalledVersion().find(staged ? "0.9.7" : "0.9.6"), std::string::npos);
  }
}

TEST_F(Checks, WithAutomaticUpdatesOffANewerReleaseIsOnlyAvailable) {
  prefs_bytes = R"({"auto_update":false})";
  Offer("good");
  EXPECT_EQ(updates->StartupUpdateCheck().dump(), R"({"status":"skipped"})");
  updates->WaitForTasks();
  EXPECT_EQ(Events(), (EventList{{"update:state", R"({"state":"available","version":"0.9.7","message":""})"}}));
  EXPECT_EQ(updates->StagedVersion(), "");
  EXPECT_EQ(updates->UpdateState().dump(), R"({"state":"available","version":"0.9.7"})");
  EXPECT_NE(InstalledVersion().find("0.9.6"), std::string::npos);
  EXPECT_FALSE(updates->IdleForUpdate().has_value());

  // Switched on: a check of its own stages it, and the page hears it is ready.
  ClearRecords();
  updates->SetAutoUpdate(true);
  updates->WaitForTasks();
  EXPECT_EQ(*prefs_bytes, R"({"auto_update":true})");
  EXPECT_EQ(updates->StagedVersion(), "0.9.7");
  EXPECT_EQ(Events(), (EventList{{"update:state", R"({"state":"ready","version":"0.9.7","message":""})"}}));
  EXPECT_EQ(updates->UpdateState().dump(), R"({"state":"ready","version":"0.9.7"})");
}

TEST_F(Checks, BackgroundFailuresReachThePage) {
  struct Case {
    std::string name;
    std::function<void()> offer;
    std::string event;  // its start
  } cases[] = {
      {"HTTP error", [this] { OfferBody(500, "oops"); },
       R"({"state":"error","version":"","message":"release feed: HTTP 500"})"},
      {"not JSON", [this] { OfferBody(200, "not json"); },
       R"({"state":"error","version":"","message":"release feed: )"},
      {"staging", [this] { Offer("wrong_digest"); },
       R"({"state":"error","version":"0.9.7","message":"the update didn't pass Orvy's safety check)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    c.offer();
    updates->RunUpdateCheck();
    auto got = Events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "update:state");
    EXPECT_TRUE(got[0].second.starts_with(c.event)) << got[0].second;
    EXPECT_EQ(updates->StagedVersion(), "");
    EXPECT_NE(InstalledVersion().find("0.9.6"), std::string::npos) << "nothing is installed";
  }
}

TEST_F(Checks, NoticesDuringACheckFoldIntoOneMore) {
  Offer("");
  {
    std::lock_guard lock(feed.mu);
    feed.hold = true;
  }
  updates->NoticeRelease("0.9.7");
  {
    std::unique_lock lock(feed.mu);
    ASSERT_TRUE(feed.cv.wait_for(lock, 30s, [&] { return feed.asked == 1; }));
  }
  // While the first check waits for the feed, three more are asked for on this thread.
  for (int i = 0; i < 3; ++i) updates->RunUpdateCheck();
  {
    std::lock_guard lock(feed.mu);
    feed.hold = false;
  }
  feed.cv.notify_all();
  updates->WaitForTasks();
  EXPECT_EQ(Asked(), 2);
  updates->RunUpdateCheck();
  EXPECT_EQ(Asked(), 3) << "a later request is a check of its own";
}

// A flood of notices while a check waits to run starts that one task and no other; the
// check it runs reads the feed once.
TEST_F(Checks, AFloodOfNoticesStartsOneTask) {
  std::vector<std::function<void()>> started;
  go = [&started](std::function<void()> fn) { started.push_back(std::move(fn)); };
  Remake();
  Offer("");
  for (int i = 0; i < 40000; ++i) updates->NoticeRelease("0.9.9");
  ASSERT_EQ(started.size(), 1u);
  started[0]();
  EXPECT_EQ(Asked(), 1);
  // The next notice, with nothing running or pending, starts a check again.
  updates->NoticeRelease("0.9.9");
  EXPECT_EQ(started.size(), 2u);
  started[1]();
  go = nullptr;
}

// However many checks the notices start, each announced version is logged once a run; one
// no newer than a version already logged is not news.
TEST_F(Checks, AnAnnouncedVersionIsLoggedOnceARun) {
  std::vector<std::function<void()>> started;
  go = [&started](std::function<void()> fn) { started.push_back(std::move(fn)); };
  Remake();
  Offer("");
  ::testing::internal::CaptureStderr();
  for (const char* version : {"0.9.8", "0.9.8", "0.9.9", "0.9.8", "v0.9.9", "0.9.9"}) {
    for (int i = 0; i < 1000; ++i) updates->NoticeRelease(version);
    for (size_t at = 0; at < started.size(); ++at) started[at]();  // each check runs
    started.clear();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("update: the server says 0.9.8 is out\n"), 1u) << log;
  EXPECT_EQ(count("update: the server says 0.9.9 is out\n"), 1u) << log;
  EXPECT_EQ(count("update: the server says "), 2u) << log;
  EXPECT_EQ(Asked(), 6) << "every notice still asks for a check";
  go = nullptr;
}

TEST_F(Checks, ANoticeOfTheStagedVersionStartsNoCheck) {
  Stage();
  int before = Asked();
  updates->NoticeRelease("0.9.7");
  updates->NoticeRelease("0.9.6");
  updates->NoticeRelease("");
  updates->WaitForTasks();
  EXPECT_EQ(Asked(), before);
  updates->NoticeRelease("v0.9.8");
  updates->WaitForTasks();
  EXPECT_EQ(Asked(), before + 1);
}

TEST_F(Checks, TheTickChecksWhenDue) {
  Offer("");
  updates->Tick();
  updates->WaitForTasks();
  EXPECT_EQ(Asked(), 1) << "never checked: due";
  now += 30 * 60 * kSecond - 1;
  updates->Tick();
  updates->WaitForTasks();
  EXPECT_EQ(Asked(), 1);
  now += 1;
  updates->Tick();
  updates->WaitForTasks();
  EXPECT_EQ(Asked(), 2);
}

TEST_F(Checks, TheLoopTicksOnItsOwn) {
  // A loop of its own with a short tick: the first tick finds a check due.
  UpdaterSetup s;
  s.key = testing::Made().key;
  s.ca_pem = svc.ca_pem();
  s.feed_url = svc.url() + "/releases.json";
  Updates::Timing t;
  t.tick = 1ms;
  Offer("");
  Updates looping(Updates::Hooks{}, s, t);
  looping.Start();
  looping.Start();
  {
    std::unique_lock lock(feed.mu);
    EXPECT_TRUE(feed.cv.wait_for(lock, 30s, [&] { return feed.asked >= 1; }));
  }
  looping.Stop();
  looping.Stop();
}

TEST(OutOfUse, TheIdleTable) {
  const int64_t now = 10'000 * kSecond;
  struct Case {
    const char* name;
    WindowUse use;
    bool out;
  } cases[] = {
      {"focused", {.focused = true, .unfocused_at_ns = now - 999 * kSecond}, false},
      {"focus never lost", {.unfocused_at_ns = 0}, false},
      {"hidden, unfocused 179 s", {.unfocused_at_ns = now - 179 * kSecond}, false},
      {"hidden, unfocused 180 s", {.unfocused_at_ns = now - 180 * kSecond}, true},
      {"minimised, unfocused 180 s", {.unfocused_at_ns = now - 180 * kSecond, .visible = true, .minimised = true}, true},
      {"minimised, unfocused 179 s", {.unfocused_at_ns = now - 179 * kSecond, .visible = true, .minimised = true}, false},
      {"visible, input 179 s ago",
       {.unfocused_at_ns = now - 999 * kSecond, .visible = true, .since_input_s = 179.9},
       false},
      {"visible, input 180 s ago", {.unfocused_at_ns = now - 999 * kSecond, .visible = true, .since_input_s = 180}, true},
      {"visible, input unknown", {.unfocused_at_ns = now - 999 * kSecond, .visible = true, .since_input_s = 0}, false},
      {"visible, unfocused 179 s, input 999 s ago",
       {.unfocused_at_ns = now - 179 * kSecond, .visible = true, .since_input_s = 999},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutOfUse(c.use, now, 180s), c.out) << c.name;
}

TEST_F(Checks, TheIdleRuleOffersARestartOnlyWhenEverythingHolds) {
  window = {.unfocused_at_ns = now - 180 * kSecond};
  EXPECT_FALSE(updates->IdleForUpdate()) << "nothing staged";
  Stage();
  EXPECT_EQ(updates->IdleForUpdate(), "0.9.7");
  updates->Tick();
  updates->WaitForTasks();
  EXPECT_EQ(Events(), (EventList{{"update:idle", R"({"version":"0.9.7"})"}}));

  channel = "42";
  EXPECT_FALSE(updates->IdleForUpdate()) << "never in a voice channel";
  window = {.unfocused_at_ns = now - 9999 * kSecond, .visible = true, .since_input_s = 9999};
  EXPECT_FALSE(updates->IdleForUpdate()) << "never in a voice channel, whatever the window does";
  channel = "";
  prefs_bytes = R"({"auto_update":false})";
  EXPECT_FALSE(updates->IdleForUpdate());
  prefs_bytes.reset();

  // The page's answer: the launch mode follows the window.
  struct Mode {
    WindowUse use;
    const char* mode;
  } modes[] = {{{.unfocused_at_ns = now - 180 * kSecond}, "hidden"},
               {{.unfocused_at_ns = now - 180 * kSecond, .visible = true, .minimised = true}, "minimised"},
               {{.unfocused_at_ns = now - 180 * kSecond, .visible = true, .since_input_s = 200}, "background"}};
  launch_result = Error("no program");
  for (const auto& m : modes) {
    // A failed restart drops the staged build: the release is staged anew.
    Stage();
    window = m.use;
    ClearRecords();
    updates->RestartForUpdate();
    updates->WaitForTasks();
    EXPECT_EQ(Journal(), (Lines{"wait 700", "release claim", std::string("launch ") + m.mode, "reclaim"}));
  }
  // Back in use: the answer comes too late and nothing restarts.
  Stage();
  window = {.focused = true};
  ClearRecords();
  updates->RestartForUpdate();
  updates->WaitForTasks();
  EXPECT_EQ(Journal(), Lines{});
}

TEST_F(Checks, NotifyUpdatePostsOncePerStagedVersion) {
  updates->NotifyUpdate("0.9.7", "Update", "nothing staged yet");
  Stage();
  updates->NotifyUpdate("0.9.8", "Update", "another version");
  updates->NotifyUpdate("", "Update", "no version");
  updates->NotifyUpdate("0.9.7", "Update ready", "Restart to get 0.9.7");
  updates->NotifyUpdate("0.9.7", "Update ready", "again");
  EXPECT_EQ(Journal(), Lines{"post Update ready / Restart to get 0.9.7"});
}

TEST_F(Checks, InstallUpdateWithNothingKnown) {
  Status st = updates->InstallUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no update is waiting");
  EXPECT_EQ(Events(), (EventList{{"update:state", R"({"state":""})"}}));
  ClearRecords();
  updates->InstallFromNotice();
  EXPECT_EQ(Events(), (EventList{{"update:state", R"({"state":""})"},
                              {"update:state", R"({"state":"error","version":"","message":"no update is waiting"})"},
                              {"update:state", R"({"state":""})"}}));
}

TEST_F(Checks, AFailingLaunchTellsThePageAndALaterRestartIsAllowed) {
  prefs_bytes = R"({"auto_update":false})";
  Offer("good");
  updates->RunUpdateCheck();
  ClearRecords();
  launch_result = Error("could not start the new build");
  ASSERT_TRUE(updates->InstallUpdate());
  // The build that could not be started is not left in place of the one that runs.
  EXPECT_EQ(updates->StagedVersion(), "");
  EXPECT_EQ(InstalledVersion(), R"({"identifier":"se.quillmoor.orvy","version":"0.9.6"})");
  auto got = Events();
  ASSERT_GE(got.size(), 3u);
  // The staging the page watched, then the restart and its failure, then the state again.
  EXPECT_EQ(got.front(), (std::pair<std::string, std::string>{
                             "update:state", R"({"state":"downloading","version":"0.9.7","message":""})"}));
  EventList tail(got.end() - 3, got.end());
  EXPECT_EQ(tail, (EventList{{"update:state", R"({"state":"restarting","version":"0.9.7","message":""})"},
                          {"update:state",
                           R"({"state":"error","version":"0.9.7","message":"could not start the new build"})"},
                          {"update:state", R"({"state":"available","version":"0.9.7"})"}}));
  EXPECT_EQ(Journal(), (Lines{"wait 700", "release claim", "launch ", "reclaim"}));

  // The next install stages the release again.
  ClearRecords();
  launch_result = Ok();
  desktop = true;
  ASSERT_TRUE(updates->InstallUpdate());
  EXPECT_EQ(Journal(), (Lines{"wait 700", "release claim", "launch ", "quit"})) << "the desktop quits: no exit";
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().back(),
            (std::pair<std::string, std::string>{"update:state", R"({"state":"restarting","version":"0.9.7","message":""})"}));
  EXPECT_EQ(updates->StagedVersion(), "0.9.7");

  // Once a launch succeeded, no restart is tried again in this process.
  ClearRecords();
  ASSERT_TRUE(updates->InstallUpdate());
  EXPECT_EQ(Journal(), Lines{});
}

// Started is not running, nor is claiming the instance: the old build stays, and stays
// installed, until a start of the new one proves itself; without that within the wait the new
// one is dropped.
TEST_F(Checks, ARestartWaitsForTheNewBuildToProveItself) {
  struct Case {
    std::string name;
    int proves_after;
    Lines journal;
    std::string last_event;
    std::string installed;
  } cases[] = {
      {"never proves itself", -1,
       {"wait 700", "release claim", "launch ", "wait 100", "wait 100", "wait 100", "reclaim"},
       R"({"state":"available","version":"0.9.7"})", "0.9.6"},
      {"proves itself at the third look", 2,
       {"wait 700", "release claim", "launch ", "wait 100", "wait 100", "quit"},
       R"({"state":"restarting","version":"0.9.7","message":""})", "0.9.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remake();
    desktop = true;
    proves_after = c.proves_after;
    Stage();
    ASSERT_TRUE(updates->InstallUpdate());
    EXPECT_EQ(Journal(), c.journal);
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back().second, c.last_event);
    EXPECT_NE(InstalledVersion().find("\"" + c.installed + "\""), std::string::npos) << InstalledVersion();
    EXPECT_EQ(Beside(), (Lines{"Orvy", "tmp"}));
    if (c.proves_after < 0) {
      EventList got = Events();
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[got.size() - 2].second, R"({"state":"error","version":"0.9.7","message":"the new version did not start"})");
      EXPECT_EQ(updates->StagedVersion(), "");
    }
  }
  proves_after = 0;
}

// A build staged by a run that ended without restarting into it is tried at the next start,
// before the feed is asked; one no newer than the running build goes.
TEST_F(Checks, TheNextStartTriesABuildAnEarlierRunStaged) {
  Stage();
  EXPECT_EQ(Beside(), (Lines{".Orvy-staged", "Orvy", "tmp"}));
  updates.reset();
  EXPECT_NE(InstalledVersion().find("\"0.9.6\""), std::string::npos) << "quitting installs nothing";
  Make(true);
  const int asked = Asked();
  EXPECT_EQ(updates->StartupUpdateCheck().dump(), R"({"status":"restarting","version":"0.9.7"})");
  updates->WaitForTasks();
  EXPECT_EQ(Asked(), asked);
  EXPECT_EQ(Journal(), (Lines{"wait 700", "release claim", "launch ", "quit", "exit 0"}));
  EXPECT_NE(InstalledVersion().find("\"0.9.7\""), std::string::npos);
  EXPECT_EQ(Beside(), (Lines{"Orvy", "tmp"}));

  // Staged, but no newer than what runs: dropped, and the feed is asked as always.
  Remake();
  Stage();
  std::ofstream(root + "/.Orvy-staged/Orvy/bundle.json", std::ios::trunc)
      << R"({"identifier":"se.quillmoor.orvy","version":"0.9.6"})";
  updates.reset();
  Make(true);
  Offer("");
  EXPECT_EQ(updates->StartupUpdateCheck().dump(), R"({"status":"none"})");
  EXPECT_EQ(Journal(), Lines{});
  EXPECT_EQ(Beside(), (Lines{"Orvy", "tmp"}));
}

// A build made without a release host asks no feed and tells nobody of it.
TEST(UpdatesWithoutAFeed, NothingIsAskedOrSaid) {
  std::vector<std::string> said;
  UpdaterSetup s;
  s.version = "0.9.6";
  s.feed_url = "https://releases.orvy.invalid/orvy-releases/releases/releases.json";
  s.bundle_path = []() -> Result<std::string> { return Error(std::string(kNotABundle)); };
  Updates::Hooks hooks;
  hooks.emit = [&said](const std::string& n, const OrderedJson& v) { said.push_back(n + " " + v.dump()); };
  Updates updates(std::move(hooks), s);
  EXPECT_EQ(updates.StartupUpdateCheck().dump(), R"({"status":"none"})");
  updates.RunUpdateCheck();
  updates.Stop();
  updates.WaitForTasks();
  EXPECT_EQ(said, std::vector<std::string>{});
}

TEST_F(Checks, TheIconIsRefreshedOncePerVersion) {
  int refreshed = 0;
  Status result = Error("no desktop database");
  auto refresh = [&]() -> Status {
    ++refreshed;
    return result;
  };
  updates->FreshenIcon(refresh);
  EXPECT_EQ(refreshed, 1);
  EXPECT_FALSE(prefs_bytes.has_value()) << "a failure stores nothing, so the next start tries again";
  result = Ok();
  updates->FreshenIcon(refresh);
  EXPECT_EQ(*prefs_bytes, R"({"icon_version":"0.9.6"})");
  updates->FreshenIcon(refresh);
  EXPECT_EQ(refreshed, 2);
  // The real refresh: outside a bundle it fails and stores nothing.
  prefs_bytes.reset();
  bundle = root + "/nowhere";
  updates->FreshenIcon();
  EXPECT_FALSE(prefs_bytes.has_value());
}

TEST_F(Checks, TheBundleIconIsItsPicture) {
  EXPECT_EQ(updates->BundleIcon(), "");
  std::ofstream(bundle + "/icon.png") << "\x89PNG picture";
  EXPECT_EQ(updates->BundleIcon(), "\x89PNG picture");
}

// The real launch: the program of the bundle, its mode, a session apart from ours, no
// descriptor of ours, and not waited for.
TEST_F(Checks, PlatformLaunchStartsTheBundlesProgramApart) {
  const std::string out = root + "/launched";
  int keep = ::open("/dev/null", O_RDONLY);  // a descriptor of ours, not closed on exec
  ASSERT_GE(keep, 3);
  {
    std::ofstream script(bundle + "/bin/orvy");
    script << "#!/bin/sh\n"
              "{ echo \"args $*\"; echo \"session $(cut -d' ' -f6 /proc/$$/stat)\"; "
              "[ -e /proc/$$/fd/" << keep << " ] && echo kept || echo closed; } > " << out << "\n";
  }
  ::chmod((bundle + "/bin/orvy").c_str(), 0755);
  auto run = PlatformLaunch(bundle, "minimised");
  ::close(keep);
  ASSERT_TRUE(run.ok()) << run.error().text();
  pollfd ended{(*run)->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1) << "the program did not end";
  ASSERT_EQ((*run)->Ended(), 0);
  std::istringstream lines(testing::ReadAll(out));
  std::string args, session, fd;
  std::getline(lines, args);
  std::getline(lines, session);
  std::getline(lines, fd);
  EXPECT_EQ(args, "args --start=minimised");
  EXPECT_NE(session, "session " + std::to_string(::getsid(0)));
  EXPECT_EQ(fd, "closed");

  fs::remove(bundle + "/bin/orvy");
  auto missing = PlatformLaunch(bundle, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "could not start " + bundle + "/bin/orvy: No such file or directory");
}

}  // namespace
}  // namespace orvy::shell
