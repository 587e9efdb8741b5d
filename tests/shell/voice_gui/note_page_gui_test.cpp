// Voice notes on the product's own page, as a user meets them: on a display of the test's own,
// with the client's real sound side on a private sound server, the test clicks through the
// display as a person does: Record, two seconds, Stop; the player finds the note's length and
// plays it to its end; a click on its time line seeks; Send posts it to the open channel of
// the fake service, whole; a second note is discarded and is gone. A small script beside the
// page's own answers what the test asks about the page (note_driver/note_driver.js).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/multipart_check.h"
#include "core/temp_dir.h"
#include "fake_service/community_routes.h"
#include "fake_service/run_tool.h"
#include "fake_service/signin_routes.h"
#include "page_run.h"
#include "platform/capture/xvfb.h"
#include "platform/embedded.h"
#include "shell/app.h"
#include "shell/uploads/voice_notes.h"

const orvy::platform::EmbeddedFiles& OrvyPage();
const orvy::platform::EmbeddedFiles& NoteDriver();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kChannel = "3001";
constexpr const char* kMessages = "/api/v1/channels/3001/messages";
// HTMLMediaElement's readyState and networkState.
constexpr int kHaveMetadata = 1;
constexpr int kHaveEnoughData = 4;
constexpr int kNetworkIdle = 1;
// The play button of WebKitGTK's audio controls: the first of them, this far from the left
// edge of the player.
constexpr double kPlayButton = 24;

// The product's page with the driver's script after its own.
class DrivenPage {
 public:
  DrivenPage() {
    std::vector<platform::EmbeddedFile> files;
    for (const platform::EmbeddedFile& f : OrvyPage().files()) {
      if (f.path != "/index.html") files.push_back(f);
    }
    index_ = std::string(OrvyPage().Find("/index.html")->data);
    const size_t end = index_.rfind("</body>");
    if (end != std::string::npos) index_.insert(end, "<script src=\"/note_driver.js\"></script>\n");
    files.push_back({"/index.html", index_});
    for (const platform::EmbeddedFile& f : NoteDriver().files()) files.push_back(f);
    files_.emplace(std::move(files));
  }
  const platform::EmbeddedFiles& files() const { return *files_; }

 private:
  std::string index_;
  std::optional<platform::EmbeddedFiles> files_;
};

// The page's driver and the test, one question and one answer at a time. The page's
// "TestAsk" brings the answer to the last question and waits for the next one (on a
// worker of the bridge); the test's Ask waits for the answer.
class Driver {
 public:
  // The page's side: the answer, then the next question.
  ordered_json Next(const ordered_json& answer) {
    std::unique_lock lock(mu_);
    if (asked_) {
      answer_ = answer;
      asked_ = false;
      cv_.notify_all();
    }
    ready_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return question_.has_value() || done_; });
    if (!question_) return ordered_json{{"do", "report"}};
    asked_ = true;
    return *std::exchange(question_, std::nullopt);
  }
  // The test's side: waits (up to a minute) for the page to ask, then for the answer:
  // {"ok": ...} or {"failed": "..."}; null when none came.
  ordered_json Ask(ordered_json question) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return ready_ || done_; }) || done_) return nullptr;
    question_ = std::move(question);
    answer_.reset();
    cv_.notify_all();
    if (!cv_.wait_for(lock, 60s, [&] { return answer_.has_value() || done_; })) return nullptr;
    return answer_ ? *answer_ : ordered_json();
  }
  // The page's driver reports and the run ends; a waiting question gets "report" too.
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool ready_ = false;  // the page's driver asked at least once
  bool asked_ = false;  // a question is out
  bool done_ = false;
  std::optional<ordered_json> question_;
  std::optional<ordered_json> answer_;
};

// The page's calls of the voice-note operations: their arguments, answers and when they came.
class NoteCalls {
 public:
  struct Call {
    std::string op;
    ordered_json args;
    std::string answer;  // "error: ..." for an error
    Clock::time_point asked, answered;
  };
  void Add(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::vector<Call> Of(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// The user at the display: clicks where the page says an element is.
class User {
 public:
  User(Driver& driver, std::string window) : driver_(driver), window_(std::move(window)) {}

  ordered_json Look() { return Answer({{"do", "look"}}); }

  // A click at a point of the element's box, given as fractions of its width and height.
  bool Click(const std::string& selector, double fx = 0.5, double fy = 0.5, double dx = 0) {
    ordered_json r = Answer({{"do", "rect"}, {"selector", selector}});
    if (r.is_null() || !r["shown"].get<bool>()) {
      ADD_FAILURE() << selector << " is not on screen to click: " << r.dump();
      return false;
    }
    const double scale = r["scale"].get<double>();
    const long x = std::lround((r["x"].get<double>() + fx * r["width"].get<double>() + dx) * scale);
    const long y = std::lround((r["y"].get<double>() + fy * r["height"].get<double>()) * scale);
    // Pressed for as long as a person's finger takes.
    std::string out = fake::RunTool("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " +
                                    std::to_string(y) + " mousedown 1 sleep 0.08 mouseup 1");
    EXPECT_EQ(out, "") << "clicking " << selector;
    return out.empty();
  }

  // Looks every 100 ms until `want` holds of what the page shows; the last look either way.
  template <class F>
  ordered_json Until(const std::string& what, F want, std::chrono::seconds limit = 30s) {
    ordered_json seen;
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      seen = Look();
      if (seen.is_null()) break;
      if (want(seen)) return seen;
    }
    ADD_FAILURE() << "the page did not come to " << what << "; it shows " << seen.dump();
    return seen;
  }

  ordered_json Answer(ordered_json q) {
    ordered_json a = driver_.Ask(q);
    if (a.is_null() || !a.contains("ok")) {
      ADD_FAILURE() << "the page's driver answered " << q.dump() << " with " << a.dump();
      return nullptr;
    }
    return a["ok"];
  }

 private:
  Driver& driver_;
  std::string window_;
};

// Whether the player heard the event `name` (after the first `from` events).
std::optional<ordered_json> Heard(const ordered_json& look, const std::string& name, size_t from = 0) {
  const ordered_json& heard = look["heard"];
  for (size_t i = from; i < heard.size(); ++i) {
    if (heard[i]["name"] == name) return heard[i];
  }
  return std::nullopt;
}

double Seconds(const ordered_json& v) { return v.is_number() ? v.get<double>() : NAN; }

std::string OurWindow() {
  std::string w;
  for (int i = 0; i < 300 && w.empty(); ++i) {
    w = fake::RunTool("xdotool search --onlyvisible --pid " + std::to_string(getpid()) + " --name '^Orvy$' | head -1");
    while (!w.empty() && (w.back() == '\n')) w.pop_back();
    if (w.empty()) std::this_thread::sleep_for(100ms);
  }
  return w;
}

TEST(VoiceNotePageGui, RecordPlaySeekSendAndDiscard) {
  // A display of the test's own: its clicks reach no other test's window.
  orvy::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  fake::CommunityRoutes community(service, routes);
  community.AddGuild("2001", "Demo crew");
  community.AddChannel("2001", kChannel, "general");

  orvy::testing::TempDir tmp;
  const std::filesystem::path cfg = tmp.path() / "cfg";
  std::filesystem::create_directories(cfg);
  std::filesystem::permissions(cfg, std::filesystem::perms::owner_all);
  std::ofstream(cfg / "config.json") << ordered_json{{"server_url", service.url()}}.dump();
  std::filesystem::permissions(cfg / "config.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  DrivenPage page;
  Driver driver;
  NoteCalls calls;
  std::atomic<App*> app{nullptr};

  std::thread person([&] {
    struct End {
      Driver& d;
      ~End() { d.Finish(); }
    } end{driver};
    const std::string win = OurWindow();
    ASSERT_FALSE(win.empty()) << "no visible window titled Orvy";
    User user(driver, win);

    // Signed in through the page's form (the server is filled in from the settings).
    user.Until("the sign-in form", [&](const ordered_json& l) { return l["server"] == service.url(); });
    user.Answer({{"do", "fill"}, {"selector", "#login [name=username]"}, {"value", "demo"}});
    user.Answer({{"do", "fill"}, {"selector", "#login [name=password]"}, {"value", "demo-password"}});
    ASSERT_TRUE(user.Click("#login button[type=submit]"));
    user.Until("the channel", [](const ordered_json& l) { return l["channel"] == "# general"; });

    // Two seconds through the private sound server's microphone.
    ASSERT_TRUE(user.Click("#note-record"));
    user.Until("recording", [](const ordered_json& l) { return l["stop_shown"].get<bool>(); });
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(user.Click("#note-stop"));
    // Ready as the player's own controls judge it: until the whole note is there, or its
    // loading has stopped, they turn a spinner where its length belongs.
    ordered_json ready = user.Until("a note ready to hear, its length shown", [](const ordered_json& l) {
      const ordered_json& p = l["player"];
      return l["note_shown"].get<bool>() && p["ready"] >= kHaveMetadata &&
             (p["ready"] == kHaveEnoughData || p["network"] == kNetworkIdle);
    });
    ASSERT_EQ(calls.Of("VoiceNoteStop").size(), 1u);
    const NoteCalls::Call stop = calls.Of("VoiceNoteStop")[0];
    ASSERT_EQ(stop.answer.rfind("error", 0), std::string::npos) << stop.answer;
    const ordered_json made = ordered_json::parse(stop.answer);
    const double length = made["duration_ms"].get<double>() / 1000;
    // From the microphone open to the stop.
    const double held = std::chrono::duration<double>(stop.asked - calls.Of("VoiceNoteStart").at(0).answered).count();
    EXPECT_NEAR(length, held, 0.2) << "the note is as long as the recording was held";
    // Its length shown: the page's own line and the player's.
    char line[32];
    std::snprintf(line, sizeof line, "%.1f s", length);
    EXPECT_EQ(ready["note_state"], line);
    EXPECT_NEAR(Seconds(ready["player"]["duration"]), length, 0.05) << ready.dump();
    std::shared_ptr<const media::VoiceNote> note = app.load()->voice_notes().Get(made["id"]);
    ASSERT_NE(note, nullptr);
    const std::string bytes(note->data.begin(), note->data.end());

    // Play: the controls' button at the player's left end; it plays to its end.
    size_t from = ready["heard"].size();
    ASSERT_TRUE(user.Click("#note-player", 0, 0.5, kPlayButton));
    ordered_json played = user.Until("the end of the note", [&](const ordered_json& l) { return Heard(l, "ended", from).has_value(); });
    std::optional<ordered_json> playing = Heard(played, "playing", from), ended = Heard(played, "ended", from);
    ASSERT_TRUE(playing && ended) << played.dump();
    EXPECT_NEAR(Seconds((*ended)["time"]), length, 0.05) << played.dump();
    EXPECT_GE(((*ended)["at"].get<double>() - (*playing)["at"].get<double>()) / 1000, 0.8 * length)
        << "it played in real time: " << played.dump();

    // Seek: a click in the middle of the time line puts the note there, and played on it
    // goes from there to its end. (After the end WebKit may hold the seek until playing
    // resumes, so the position is what the test reads, not a "seeked".)
    from = played["heard"].size();
    ASSERT_TRUE(user.Click("#note-player", 0.5, 0.5));
    ordered_json sought = user.Until("the middle of the note", [&](const ordered_json& l) {
      const double t = l["player"]["time"].get<double>();
      return Heard(l, "seeking", from).has_value() && t > 0.2 * length && t < 0.8 * length;
    });
    const double middle = sought["player"]["time"].get<double>();
    from = sought["heard"].size();
    ASSERT_TRUE(user.Click("#note-player", 0, 0.5, kPlayButton));
    ordered_json again = user.Until("the end again", [&](const ordered_json& l) { return Heard(l, "ended", from).has_value(); });
    for (size_t i = from; i < again["heard"].size(); ++i) {
      EXPECT_GE(again["heard"][i]["time"].get<double>(), middle - 0.05) << "played on from the middle: " << again.dump();
    }

    // Send: to the open channel, where it arrives whole.
    ASSERT_TRUE(user.Click("#note-send"));
    ordered_json sent = user.Until("the note sent", [](const ordered_json& l) {
      return l["note_state"] == "sent to #general" && !l["note_shown"].get<bool>();
    });
    EXPECT_NE(sent["last_message"].get<std::string>().find("voice-message.webm"), std::string::npos) << sent.dump();
    std::vector<fake::Request> posts;
    for (const fake::Request& r : service.Requests()) {
      if (r.method == "POST" && r.path() == kMessages) posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 1u);
    const std::string* type = posts[0].header("Content-Type");
    ASSERT_NE(type, nullptr);
    bool file_part = false;
    for (const ordered_json& part : orvy::testing::ParseMultipart(*type, posts[0].body)) {
      if (part["filename"].is_null()) continue;
      file_part = true;
      EXPECT_EQ(part["name"], "files");
      EXPECT_EQ(part["filename"], "voice-message.webm");
      EXPECT_EQ(part["type"], "audio/webm");
      EXPECT_EQ(part["length"], bytes.size());
      EXPECT_EQ(part["sha256"], orvy::testing::Sha256Hex(bytes)) << "the upload is the note, whole";
    }
    EXPECT_TRUE(file_part) << "no file in the message";
    const std::filesystem::path copy = tmp.path() / "sent.webm";
    std::ofstream(copy, std::ios::binary) << bytes;
    const std::string probed = fake::RunTool("ffprobe -v error -show_entries format=duration:stream=codec_name -of json " +
                                             orvy::testing::ShellQuote(copy.string()));
    ordered_json probe = ordered_json::parse(probed, nullptr, false);
    ASSERT_TRUE(probe.is_object()) << probed;
    EXPECT_EQ(probe["streams"][0]["codec_name"], "opus") << probed;
    EXPECT_NEAR(std::atof(probe["format"].value("duration", "0").c_str()), length, 0.05) << probed;
    EXPECT_FALSE(app.load()->voice_notes().Get(made["id"])) << "a sent note is let go";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cfg / "uploads", ec)) {
      ADD_FAILURE() << "left in the uploads folder: " << e.path();
    }

    // Another, discarded: its file is gone.
    ASSERT_TRUE(user.Click("#note-record"));
    user.Until("recording", [](const ordered_json& l) { return l["stop_shown"].get<bool>(); });
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(user.Click("#note-stop"));
    user.Until("a second note ready", [](const ordered_json& l) { return l["note_shown"].get<bool>(); });
    ASSERT_EQ(calls.Of("VoiceNoteStop").size(), 2u);
    const ordered_json other = ordered_json::parse(calls.Of("VoiceNoteStop")[1].answer);
    EXPECT_EQ(user.Answer({{"do", "fetch"}, {"url", other["url"]}})["status"], 200);
    ASSERT_TRUE(user.Click("#note-discard"));
    user.Until("the note discarded", [](const ordered_json& l) {
      return !l["note_shown"].get<bool>() && l["note_state"] == "";
    });
    ASSERT_EQ(calls.Of("VoiceNoteDiscard").size(), 1u);
    EXPECT_EQ(calls.Of("VoiceNoteDiscard")[0].args, ordered_json::array({other["id"]}));
    EXPECT_EQ(user.Answer({{"do", "fetch"}, {"url", other["url"]}})["status"], 404);
    EXPECT_FALSE(app.load()->voice_notes().Get(other["id"])) << "a discarded note is let go";
    size_t posted = 0;
    for (const fake::Request& r : service.Requests()) posted += r.method == "POST" && r.path() == kMessages;
    EXPECT_EQ(posted, 1u) << "a discarded note is never sent";
  });

  testing::PageRun run = testing::RunPage(
      page.files(), service.url(), {{"ORVY_CONFIG_DIR", cfg.string()}},
      [&](platform::AppOptions& o) {
        auto inner = std::move(o.service);
        o.service = [&, inner](const std::string& op, const ordered_json& args) -> Result<std::string> {
          if (op == "TestAsk") return driver.Next(args.at(0)).dump();
          const Clock::time_point asked = Clock::now();
          Result<std::string> r = inner(op, args);
          if (op.rfind("VoiceNote", 0) == 0) {
            calls.Add({op, args, r.ok() ? *r : "error: " + r.error().text(), asked, Clock::now()});
          }
          return r;
        };
      },
      [&](Launch& launch) {
        // The client's own sound side, on the sound server the test runs with.
        launch.deps.engine.audio = nullptr;
        launch.on_app = [&](App& a) { app = &a; };
      });
  driver.Finish();
  person.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(run.report.is_null()) << "the page's driver never reported";
  EXPECT_FALSE(run.report.contains("failed")) << run.report.dump();
}

}  // namespace
}  // namespace orvy::shell
