#include "core/settings_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "core/temp_dir.h"

namespace orvy::core {
namespace {

namespace fs = std::filesystem;
using orvy::testing::TempDir;

unsigned Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SettingsDir, FollowsTheVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: no folder
  };
  const Case cases[] = {
      {{{"ORVY_CONFIG_DIR", "/tmp/x"}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/tmp/x"},
      {{{"ORVY_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/orvy"},
      {{{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/orvy"},
      // A relative XDG folder is not to be trusted: it would depend on the working folder.
      {{{"XDG_CONFIG_HOME", "rel/xdg"}, {"HOME", "/home/u"}}, "/home/u/.config/orvy"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/orvy"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/orvy"},
      {{{"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto dir = SettingsDir(getenv);
    if (c.want.empty()) {
      EXPECT_FALSE(dir.ok()) << dir.value();
    } else {
      ASSERT_TRUE(dir.ok()) << c.want;
      EXPECT_EQ(*dir, fs::path(c.want));
    }
  }
}

TEST(SettingsFile, CreatesMissingFoldersPrivate) {
  TempDir tmp;
  fs::path file = tmp.path() / "a" / "b" / "config.json";
  ASSERT_TRUE(WriteSettingsFile(file, "{}").ok());
  EXPECT_EQ(Mode(tmp.path() / "a"), 0700u);
  EXPECT_EQ(Mode(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(ReadSettingsFile(file), "{}");
}

TEST(SettingsFile, ReplacesAWiderFileWithAPrivateOne) {
  TempDir tmp;
  fs::path file = tmp.path() / "config.json";
  { std::ofstream(file) << "old and longer content"; }
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(WriteSettingsFile(file, "new").ok());
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(ReadSettingsFile(file), "new");
  // Nothing else is left behind in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SettingsFile, ExistingFolderKeepsItsMode) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  ASSERT_TRUE(WriteSettingsFile(tmp.path() / "voice.json", "x").ok());
  EXPECT_EQ(Mode(tmp.path()), 0755u);
}

TEST(SettingsFile, EmptyBytesMakeAnEmptyFile) {
  TempDir tmp;
  ASSERT_TRUE(WriteSettingsFile(tmp.path() / "app.json", "").ok());
  EXPECT_EQ(ReadSettingsFile(tmp.path() / "app.json"), "");
}

TEST(SettingsFile, FailedWriteLeavesTheOldFile) {
  TempDir tmp;
  // The folder's place is taken by a plain file: nothing can be created below it.
  { std::ofstream(tmp.path() / "blocked") << "x"; }
  Status st = WriteSettingsFile(tmp.path() / "blocked" / "config.json", "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("blocked"), std::string::npos) << st.error().text();

  // A folder where the file should be: the rename fails and the temp file goes away.
  fs::create_directory(tmp.path() / "config.json");
  { std::ofstream(tmp.path() / "config.json" / "keep") << "x"; }
  EXPECT_FALSE(WriteSettingsFile(tmp.path() / "config.json", "{}").ok());
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2);  // "blocked" and the folder "config.json"
  EXPECT_TRUE(fs::exists(tmp.path() / "config.json" / "keep"));
}

TEST(SettingsFile, MissingAndUnreadableCountAsAbsent) {
  TempDir tmp;
  EXPECT_EQ(ReadSettingsFile(tmp.path() / "nothing.json"), std::nullopt);
  fs::create_directory(tmp.path() / "dir.json");
  EXPECT_EQ(ReadSettingsFile(tmp.path() / "dir.json"), std::nullopt);
}

}  // namespace
}  // namespace orvy::core
