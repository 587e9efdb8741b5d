/*
 * Tests SettingsStore with a real temporary folder and an in-memory keyring. Saving splits a
 * record: tokens go to the credential store, the rest to config.json; loading joins them again.
 * Older files that still hold tokens are read too, and a save moves those tokens over once the
 * keyring accepts them. The tests judge the outcome by the file's text, the keyring's items and
 * the lines on stderr. Refusals and warnings are remembered inside the store object, so the order
 * of calls on one store matters.
 */
#include "core/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/memory_credential_store.h"
#include "core/temp_dir.h"

namespace orvy::core {
namespace {

namespace fs = std::filesystem;
using orvy::testing::TempDir;

// The member order matters: folder_ is built from tmp_, and store_ takes keyring_ and a lambda
// that reads folder_. Destruction runs the other way, so the store goes before the folder is
// removed.
class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest()
      : folder_(tmp_.path() / "settings"),
        keyring_(std::make_shared<MemoryCredentialStore>()),
        store_(keyring_, [this](const char* name) -> const char* {
          // Every other variable reads as unset, so the tests never reach the settings of the user
          // who runs them.
          return std::string_view(name) == "ORVY_CONFIG_DIR" ? folder_.c_str() : nullptr;
        }) {}

  // Writes past the store, as an older program or a user would. A new file and folder get the
  // modes the umask leaves, so a umask that allows group writing would make the store refuse them.
  void writeConfig(const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "config.json") << text;
  }
  // Reads under the same rules as the store, so a refused file shows up as the error's text rather
  // than its content.
  std::string config() {
    auto bytes = ReadSettingsFile(folder_ / "config.json");
    return bytes.ok() ? bytes->value_or("<absent>") : bytes.error().text();
  }
  void save(const SavedConfig& c) {
    store_.saveConfig([&] { return c; });
  }

  TempDir tmp_;
  fs::path folder_;
  std::shared_ptr<MemoryCredentialStore> keyring_;
  SettingsStore store_;
};

TEST_F(SettingsStoreTest, TokensGoToTheCredentialStoreOnly) {
  save({{"https://p.example", "tp"}, "staging", {{"staging", {"https://s.example", "ts"}}}});
  EXPECT_EQ(keyring_->items(), (std::map<std::string, std::string>{{"production", "tp"}, {"staging", "ts"}}));
  EXPECT_EQ(config().find("token"), std::string::npos);
  // The quotes are needed: "https" itself contains the letters tp, so a bare search would match
  // the server address.
  EXPECT_EQ(config().find("\"tp\""), std::string::npos);
  EXPECT_EQ(config().find("\"ts\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((folder_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The file holds no token, so olderForm is false and both tokens must have come from the
  // keyring.
  auto loaded = store_.loadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->olderForm);
  EXPECT_EQ(loaded->config.production, (Session{"https://p.example", "tp"}));
  EXPECT_EQ(loaded->config.tests.at("staging"), (Session{"https://s.example", "ts"}));

  // An empty token removes its item.
  save({{"https://p.example", ""}, "staging", {{"staging", {"https://s.example", "ts"}}}});
  // Only the production item goes; the staging token was saved again and stays.
  EXPECT_EQ(keyring_->items(), (std::map<std::string, std::string>{{"staging", "ts"}}));
}

// olderForm reports that the tokens came out of the file. The save that follows puts them into the
// keyring and rewrites the file without them.
TEST_F(SettingsStoreTest, OlderFileTokensMoveIntoTheStore) {
  writeConfig(R"({"server_url":"https://p.example","token":"tp","tests":{"staging":{"server_url":"https://s.example","token":"ts"}}})");
  auto loaded = store_.loadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->olderForm);
  EXPECT_EQ(loaded->config.production.token, "tp");
  EXPECT_EQ(loaded->config.tests.at("staging").token, "ts");

  save(loaded->config);
  EXPECT_EQ(keyring_->items(), (std::map<std::string, std::string>{{"production", "tp"}, {"staging", "ts"}}));
  EXPECT_EQ(config().find("token"), std::string::npos) << config();
}

// With the keyring refusing, the file is the only place that holds the token, and dropping it
// would sign the user out. It may stay because it is the same token the file already had.
TEST_F(SettingsStoreTest, OlderFileKeepsItsTokenWhileTheStoreRefusesIt) {
  writeConfig(R"({"server_url":"https://p.example","token":"tp"})");
  keyring_->setUnavailable(true);
  auto loaded = store_.loadConfig();
  ASSERT_TRUE(loaded.has_value());
  save(loaded->config);
  EXPECT_NE(config().find("\"token\": \"tp\""), std::string::npos) << config();

  // A later run whose store works moves it.
  keyring_->setUnavailable(false);
  // A second store stands for the next run of the program. Its lambda answers each name with the
  // folder, which is enough because ORVY_CONFIG_DIR is looked at first.
  SettingsStore next(keyring_, [this](const char*) { return folder_.c_str(); });
  auto again = next.loadConfig();
  ASSERT_TRUE(again.has_value());
  next.saveConfig([&] { return again->config; });
  EXPECT_EQ(keyring_->items().at("production"), "tp");
  EXPECT_EQ(config().find("token"), std::string::npos) << config();
}

// The exception for older tokens covers only the unchanged value. "new" was never in the file, so
// it is not written when the keyring refuses it, and "old" no longer belongs to the session.
TEST_F(SettingsStoreTest, OlderTokenIsDroppedOnceReplacedOrSignedOut) {
  writeConfig(R"({"server_url":"https://p.example","token":"old"})");
  keyring_->setUnavailable(true);
  auto loaded = store_.loadConfig();
  ASSERT_TRUE(loaded.has_value());
  save({{"https://p.example", "new"}, "", {}});
  EXPECT_EQ(config().find("old"), std::string::npos) << config();
  EXPECT_EQ(config().find("new"), std::string::npos) << config();
}

// The two tokens differ but share a prefix, so one search covers both. The second save fails for
// the same cause and must not repeat the warning.
TEST_F(SettingsStoreTest, RefusedTokenIsLoggedOnceAndNeverWritten) {
  keyring_->setUnavailable(true);
  ::testing::internal::CaptureStderr();
  save({{"https://p.example", "secret-token-1"}, "", {}});
  save({{"https://p.example", "secret-token-2"}, "", {}});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(config().find("secret-token"), std::string::npos);
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
  size_t first = log.find("will not survive a restart");
  ASSERT_NE(first, std::string::npos) << log;
  // Searches on from just after the first hit, so a second warning would be found.
  EXPECT_EQ(log.find("will not survive a restart", first + 1), std::string::npos) << log;
}

// Losing access to the keyring costs the token only; the server address comes from the file and is
// kept.
TEST_F(SettingsStoreTest, UnreadableTokenLoadsSignedOut) {
  save({{"https://p.example", "tp"}, "", {}});
  keyring_->setUnavailable(true);
  auto loaded = store_.loadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.production, (Session{"https://p.example", ""}));
}

TEST_F(SettingsStoreTest, AbsentOrBrokenFilesLoadNothing) {
  EXPECT_FALSE(store_.loadConfig().has_value());
  // Covers an empty file, cut-off JSON, a wrong top-level type and a wrong field type; each gives
  // no config at all rather than a partial one.
  for (std::string text : {"", "{", "[]", R"({"server_url":1})"}) {
    writeConfig(text);
    EXPECT_FALSE(store_.loadConfig().has_value()) << text;
  }
}

// These files are passed through as bytes: text that is not JSON comes back unchanged, so checking
// the content is up to the caller.
TEST_F(SettingsStoreTest, ByteStores) {
  EXPECT_FALSE(store_.loadFile("voice.json").has_value());
  store_.saveFile("voice.json", R"({"input_volume":80})");
  store_.saveFile("app.json", "not even json");
  EXPECT_EQ(store_.loadFile("voice.json"), R"({"input_volume":80})");
  EXPECT_EQ(store_.loadFile("app.json"), "not even json");
  struct stat st;
  ASSERT_EQ(::stat((folder_ / "voice.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both config.json and its folder are made writable for others, yet the log line names the folder,
// so that reason takes precedence over the file's own.
TEST_F(SettingsStoreTest, AFileOthersCouldWriteIsIgnoredWithALogLine) {
  save({{"https://p.example", "tp"}, "", {}});
  store_.saveFile("app.json", "{}");
  ::chmod((folder_ / "config.json").c_str(), 0660);
  ::chmod(folder_.c_str(), 0777);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store_.loadConfig().has_value());
  EXPECT_FALSE(store_.loadFile("app.json").has_value());
  std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* name : {"config.json", "app.json"}) {
    std::string line = "config: ignoring " + (folder_ / name).string() + ": its folder is writable by group or others\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // Saving narrows the folder again; the file itself is replaced by a private one.
  save({{"https://p.example", "tp"}, "", {}});
  auto loaded = store_.loadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.production, (Session{"https://p.example", "tp"}));
}

// The files are read again for many operations: a refusal is logged once while its reason
// holds, again when the reason changes, and again after the file has read well meanwhile.
TEST_F(SettingsStoreTest, ARefusalIsLoggedOnceWhileItsReasonHolds) {
  // Both files have to exist and read well first, so that each later refusal comes from the chmod
  // or rewrite just before it.
  save({{"https://p.example", "tp"}, "", {}});
  store_.saveFile("app.json", "{}");
  const std::string app = (folder_ / "app.json").string(), config = (folder_ / "config.json").string();
  ::testing::internal::CaptureStderr();
  // Repeats the reads on the same store, since the memory of what was already logged lives there.
  auto readBoth = [&](int times) {
    for (int i = 0; i < times; ++i) {
      (void)store_.loadConfig();
      (void)store_.loadFile("app.json");
    }
  };
  ::chmod(folder_.c_str(), 0777);
  readBoth(5);
  ::chmod(folder_.c_str(), 0700);
  ::chmod(app.c_str(), 0666);
  readBoth(5);  // app.json: another reason; config.json reads well
  ::chmod(app.c_str(), 0600);
  // This good read clears the remembered reason; without it the next round would count as the same
  // refusal and log nothing.
  readBoth(1);
  ::chmod(app.c_str(), 0666);
  readBoth(5);  // the same reason as before, after a good read
  // Overwrites the file in place, so its private mode stays and the refusal can only come from the
  // broken JSON.
  writeConfig("{");
  readBoth(5);  // config.json: refused as it decodes
  std::string log = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("config: ignoring " + config + ": its folder is writable by group or others\n"), 1u) << log;
  EXPECT_EQ(count("config: ignoring " + app + ": its folder is writable by group or others\n"), 1u) << log;
  EXPECT_EQ(count("config: ignoring " + app + ": writable by group or others\n"), 2u) << log;
  EXPECT_EQ(count("config: ignoring " + config + ": "), 2u) << log;
  // The sum by phase is 2 for the folder (one per file), 1 for app.json at 0666, 1 for the same
  // after a good read, and 1 for the broken config.json: 2 + 1 + 1 + 1 = 5.
  EXPECT_EQ(count("config: ignoring "), 5u) << log;
}

// The cleaning hangs on the first read of any settings file: voice.json does not exist, yet
// leftovers of the other two go. Five minutes puts them well past the age at which a save could
// still be writing them.
TEST_F(SettingsStoreTest, TheFirstReadClearsOldTempFilesOfCutSaves) {
  fs::create_directories(folder_);
  auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const char* name : {".config.json.a1B2c3", ".app.json.d4E5f6"}) {
    std::ofstream(folder_ / name) << "{";
    fs::last_write_time(folder_ / name, old);
  }
  EXPECT_FALSE(store_.loadFile("voice.json").has_value());
  EXPECT_FALSE(fs::exists(folder_ / ".config.json.a1B2c3"));
  EXPECT_FALSE(fs::exists(folder_ / ".app.json.d4E5f6"));
}

// Without a folder the record cannot be written, so its token must not reach the keyring either.
TEST(SettingsStoreNoFolder, LoadsNothingAndSavesNothing) {
  auto keyring = std::make_shared<MemoryCredentialStore>();
  SettingsStore store(keyring, [](const char*) -> const char* { return nullptr; });
  store.saveConfig([] { return SavedConfig{{"https://p.example", "tp"}, "", {}}; });
  store.saveFile("voice.json", "x");
  EXPECT_TRUE(keyring->items().empty());
  EXPECT_FALSE(store.loadConfig().has_value());
  EXPECT_FALSE(store.loadFile("voice.json").has_value());
}

}  // namespace
}  // namespace orvy::core
