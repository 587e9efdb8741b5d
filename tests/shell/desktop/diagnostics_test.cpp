// The diagnostics bundle as the shell gathers it from stand-ins for the app's state, the
// engine and this computer's names, and what reaches the share.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "shell/desktop/diagnostics.h"
#include "shell/fake_engine.h"

namespace orvy::shell {
namespace {

using qeltanalytics::OrderedJson;
using testing::FakeEngine;

struct Fixture {
  FakeEngine engine;
  std::string log_path;
  // Filled on each attempt, including those answered with an error, so its size counts the
  // attempts.
  std::vector<qeltanalytics::Shared> shared;  // what each share was asked to send
  // Taken from the front, one per attempt; once empty, each further share succeeds with a fixed
  // 32-digit id.
  std::vector<qeltanalytics::ShareResult> answers;

  Fixture() {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and is read
    // back only after the call.
    char name[] = "/tmp/orvy-diag-XXXXXX";
    int fd = mkstemp(name);
    // Three lines holding the computer's names, the account's name and a byte that is not valid
    // UTF-8, so one log covers both name removal and repair of the text.
    std::string log = "boot by fenwick on fenwick-desk\nsigned in as quillo \xff\ndone\n";
    EXPECT_EQ(write(fd, log.data(), log.size()), ssize_t(log.size()));
    close(fd);
    log_path = name;
  }
  ~Fixture() { std::remove(log_path.c_str()); }

  DiagnosticsSources Sources() {
    DiagnosticsSources s;
    s.environment = [] { return std::string("production"); };
    s.server = [] { return std::string("https://chat.example"); };
    s.update_state = [] { return OrderedJson{{"state", ""}}; };
    s.prefs = [] { return AppPrefs::Parse(R"({"auto_update": false})"); };
    s.engine = &engine;
    s.consent = [] { return std::pair<qeltanalytics::Consent, bool>{{true, false}, true}; };
    s.computer_names = [] { return qeltanalytics::NamesOf("fenwick", "Fenwick Q", "fenwick-desk.local"); };
    s.log_path = log_path;
    // 99.5 s after the start below, which the bundle gives as an uptime of 100.
    s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'100)); };
    s.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'500));
    return s;
  }
  qeltanalytics::ShareFn Share() {
    return [this](const qeltanalytics::Shared& s, CancelPtr, std::chrono::steady_clock::time_point) {
      shared.push_back(s);
      if (answers.empty()) return qeltanalytics::ShareResult{"0123456789abcdef0123456789abcdef", std::nullopt};
      qeltanalytics::ShareResult r = answers.front();
      answers.erase(answers.begin());
      return r;
    };
  }
};

// Names are planted in the log, a device name, and both a key and a value of the window; the whole
// encoded bundle is then searched for them.
TEST(Diagnostics, TheBundleWithNamesRemoved) {
  Fixture f;
  f.engine.answers().channel = "voice-7";
  f.engine.answers().inputs = std::vector<media::AudioDevice>{{"Fenwick's headset", true}};
  media::VoiceSettings voice = media::DefaultVoiceSettings();
  // Only the number of entries may reach the bundle, checked at the end as user_volumes_set.
  voice.user_volumes = {{"u1", 0.5}, {"u2", 1.5}};
  f.engine.ApplySettings(voice);
  qeltanalytics::Diagnostics d =
      GatherDiagnostics(f.Sources(), "42", "quillo", "Quill Oakes Jo",
                        R"({"ratio": 1.50, "serial": 123456789012345678901234567890, "quillo-panel": "for Oakes"})",
                        false);
  EXPECT_EQ(d.from, "");
  Result<std::string> text = qeltanalytics::EncodeKept(d.data);
  ASSERT_TRUE(text);
  for (const char* name : {"fenwick", "Fenwick", "quillo", "Oakes", "Quill "}) {
    EXPECT_EQ(text->find(name), std::string::npos) << name << " in " << *text;
  }
  const OrderedJson& b = d.data;
  // Numbers keep their written form: as a double, 1.50 would lose its zero and the 30-digit serial
  // its last digits. Keys are cleaned as well as values.
  EXPECT_EQ(*qeltanalytics::EncodeKept(b["window"]),
            R"({"ratio":1.50,"serial":123456789012345678901234567890,"<name>-panel":"for <name>"})");
  EXPECT_EQ(b["devices"]["inputs"][0]["name"], "<name>'s headset");
  // The full host name gives way to a single <name>, not "<name>-desk". The bad byte becomes
  // U+FFFD, and the final newline adds no empty fourth line.
  EXPECT_EQ(b["log"], OrderedJson({"boot by <name> on <name>", "signed in as <name> \xef\xbf\xbd", "done"}));
  EXPECT_FALSE(b.contains("log_note"));

  const OrderedJson& app = b["app"];
  EXPECT_EQ(app["version"], "0.9.6");
  EXPECT_EQ(app["environment"], "production");
  EXPECT_EQ(app["server"], "https://chat.example");
  EXPECT_EQ(app["started"], "2027-01-15T08:00:00Z");
  // Kept numbers are compared through their encoded text, here and below.
  EXPECT_TRUE(qeltanalytics::IsKeptNumber(app["uptime_s"]));
  EXPECT_EQ(*qeltanalytics::EncodeKept(app["uptime_s"]), "100");
  EXPECT_EQ(app["voice_channel"], "voice-7");
  EXPECT_EQ(app["updates_by_system"], false);
  EXPECT_EQ(*qeltanalytics::EncodeKept(app["analytics"]), R"({"answered":true,"usage":true,"diagnostics":false})");
  EXPECT_EQ(*qeltanalytics::EncodeKept(app["update"]), R"({"state":""})");
  // These values vary with the build and the machine, so only their presence is checked.
  EXPECT_TRUE(app.contains("compiler") && app.contains("heap_mb") && app.contains("threads"));

  EXPECT_EQ(b["system"]["os"], "Linux");
  EXPECT_FALSE(b["system"].contains("translated"));
  EXPECT_TRUE(b["system"].contains("utc_offset_minutes"));
  const OrderedJson& settings = b["settings"];
  EXPECT_EQ(settings["auto_update"], false);
  // The preferences set nothing but auto_update, so this and push_to_talk are defaults.
  EXPECT_EQ(settings["share_activity"], true);
  EXPECT_EQ(settings["push_to_talk"], "global");
  EXPECT_FALSE(settings["voice"].contains("user_volumes"));
  EXPECT_EQ(*qeltanalytics::EncodeKept(settings["voice"]["user_volumes_set"]), "2");
}

// A missing or failing source leaves a null, an empty value or a note in its place; the rest of
// the bundle is still gathered.
TEST(Diagnostics, WithoutAnEngineOrALogAndWithABadWindow) {
  Fixture f;
  DiagnosticsSources s = f.Sources();
  s.engine = nullptr;
  s.log_path = "";
  qeltanalytics::Diagnostics d = GatherDiagnostics(s, "42", "quillo", "Quill", "{not json", true);
  EXPECT_EQ(d.from, "Quill @quillo (42)");  // the account line keeps the names the user chose to send
  EXPECT_TRUE(d.data["window"].is_null());
  EXPECT_EQ(d.data["devices"], OrderedJson::object());
  EXPECT_FALSE(d.data["settings"].contains("voice"));
  EXPECT_EQ(d.data["log"], OrderedJson::array());
  EXPECT_EQ(d.data["log_note"], "this system keeps no log file");

  // The engine is there but cannot list its inputs: its error text takes the place of the device
  // lists.
  f.engine.answers().inputs = Error("no sound server");
  s.engine = &f.engine;
  d = GatherDiagnostics(s, "", "", "", "", false);
  EXPECT_EQ(d.data["devices"], OrderedJson({{"error", "no sound server"}}));
}

TEST(Diagnostics, TheFront) {
  struct Case {
    const char* name;
    std::string front;
    bool key;
    // Empty when the share is expected to succeed.
    std::string error;
  };
  // A missing window is accepted, but text that is not an object, or a "me" that is not one,
  // fails. The last front is valid, so its error comes from the missing key alone.
  const Case cases[] = {
      {"good", R"({"me": {"id": "42", "username": "quillo", "name": "Quill"}, "window": {"w": 1.50}})", true, ""},
      {"no window", R"({"me": {"id": "42"}})", true, ""},
      {"not JSON", "{me", true, "diagnostics: failed"},
      {"not an object", "[1]", true, "diagnostics: failed"},
      {"me of the wrong type", R"({"me": "quillo"})", true, "diagnostics: failed"},
      {"no key", R"({})", false, "diagnostics: unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so the count of shares starts at zero.
    Fixture f;
    Result<std::string> res = ShareDiagnosticsFront(f.Sources(), f.Share(), c.key, c.front, true, "it broke");
    if (!c.error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.error);
      // Refused before anything was handed to the share.
      EXPECT_TRUE(f.shared.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(f.shared.size(), 1u);
    EXPECT_EQ(f.shared[0].message, "it broke");
    EXPECT_TRUE(f.shared[0].named);
  }
  Fixture f;
  ASSERT_TRUE(ShareDiagnosticsFront(f.Sources(), f.Share(), true,
                                    R"({"me": {"id": "42", "username": "quillo", "name": "Quill"}, "window": {"w": 1.50}})",
                                    true, ""));
  EXPECT_EQ(f.shared[0].from, "Quill @quillo (42)");
  EXPECT_EQ(*qeltanalytics::EncodeKept(f.shared[0].data["window"]), R"({"w":1.50})");
}

// Each "too_big" answer halves the log, rounding down and keeping the newest lines: 3, then 1,
// then 0. With no log left to cut, the error is returned.
TEST(Diagnostics, TheLogHalvedThroughTheShell) {
  Fixture f;
  qeltanalytics::ShareResult too_big{{}, qeltanalytics::ShareError{"too_big", 413, std::nullopt}};
  // Exactly three refusals: a fourth attempt would find the script empty and succeed, so the error
  // below also shows that the retries stop.
  f.answers = {too_big, too_big, too_big};
  Result<std::string> res = ShareDiagnosticsFront(f.Sources(), f.Share(), true, "{}", false, "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "diagnostics: too_big");
  ASSERT_EQ(f.shared.size(), 3u);
  EXPECT_EQ(f.shared[0].data["log"].size(), 3u);
  EXPECT_EQ(f.shared[1].data["log"], OrderedJson({"done"}));
  EXPECT_EQ(f.shared[2].data["log"], OrderedJson::array());
}

}  // namespace
}  // namespace orvy::shell
