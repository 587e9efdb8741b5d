/*
 * Runs the settings file functions against real temporary folders: where the folder is, how a file
 * is written, which files may be read, and how leftovers are removed. WriteSettingsFile writes a
 * temporary file beside the target and renames it into place, so a save leaves either the old file
 * or the new one. ReadSettingsFile checks the owner, mode and type of the file, and the owner and
 * mode of its folder, before its bytes count. RemoveStaleTempFiles deletes what an interrupted
 * write left behind. Rows that need another owner for a file or folder are fully checked only as
 * root.
 */
#include "core/settings_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "core/temp_dir.h"

namespace orvy::core {
namespace {

namespace fs = std::filesystem;
using orvy::testing::TempDir;

// The bytes, "<absent>", or "!" and the error's text.
std::string Read(const fs::path& p) {
  // Folds the three outcomes into one string that a test can compare. An empty file gives "",
  // which stays distinct from "<absent>".
  auto bytes = ReadSettingsFile(p);
  if (!bytes.ok()) return "!" + bytes.error().text();
  return bytes->value_or("<absent>");
}

// The mask 07777 keeps the sticky bit, which the shared folder row (01777) relies on. A failed
// stat gives 0, a mode that no test here expects.
unsigned Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An empty variable counts as unset, so the search goes on to the next one. ORVY_CONFIG_DIR is
// used as it stands, while XDG_CONFIG_HOME gets "orvy" appended and HOME gets ".config/orvy".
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
      // Unset gives a null pointer and set but empty gives "", as the real getenv does. The
      // returned pointer stays valid because the map in the row outlives the call.
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto dir = SettingsDir(getenv);
    if (c.want.empty()) {
      // The streamed value() is evaluated only when the expectation fails, which is when there is
      // a folder to print.
      EXPECT_FALSE(dir.ok()) << dir.value();
    } else {
      ASSERT_TRUE(dir.ok()) << c.want;
      EXPECT_EQ(*dir, fs::path(c.want));
    }
  }
}

// Both missing levels have to come out as 0700, not just the innermost one.
TEST(SettingsFile, CreatesMissingFoldersPrivate) {
  TempDir tmp;
  fs::path file = tmp.path() / "a" / "b" / "config.json";
  ASSERT_TRUE(WriteSettingsFile(file, "{}").ok());
  EXPECT_EQ(Mode(tmp.path() / "a"), 0700u);
  EXPECT_EQ(Mode(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Read(file), "{}");
}

// Writing into the existing file would keep its mode 0644. The result is 0600 because a new file
// takes its place, and the shorter content shows that nothing of the old text remains.
TEST(SettingsFile, ReplacesAWiderFileWithAPrivateOne) {
  TempDir tmp;
  fs::path file = tmp.path() / "config.json";
  { std::ofstream(file) << "old and longer content"; }
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(WriteSettingsFile(file, "new").ok());
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Read(file), "new");
  // Nothing else is left behind in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A folder is narrowed to 0700 only if it belongs to us and has no sticky bit. For example, 0777
// becomes 0700, while 01777 is left alone.
TEST(SettingsFile, SavingNarrowsOurFolderOnly) {
  TempDir tmp;
  struct Case {
    unsigned mode;
    uid_t owner;
    unsigned want;
  } cases[] = {
      {0755, ::geteuid(), 0700},
      {0777, ::geteuid(), 0700},
      {0700, ::geteuid(), 0700},
      {01777, ::geteuid(), 01777},  // a shared folder stays shared
      {0775, ::geteuid() + 4242, 0775},  // another user's
  };
  for (const auto& c : cases) {
    // The pointer difference is the row's index, which gives the folders d0 to d4.
    fs::path dir = tmp.path() / ("d" + std::to_string(&c - cases));
    fs::create_directory(dir);
    // The mode is set by chmod because the one given at creation is cut down by the umask.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // GTEST_SKIP returns from the whole test function, not just from this row. The row with a
    // foreign owner is the last one, so the others have been checked by then.
    if (c.owner != ::geteuid() && ::chown(dir.c_str(), c.owner, ::getegid()) != 0) {
      GTEST_SKIP() << "changing a folder's owner needs root";
    }
    ASSERT_TRUE(WriteSettingsFile(dir / "voice.json", "x").ok());
    EXPECT_EQ(Mode(dir), c.want) << std::oct << c.mode;
  }
  // The folders above it are not ours to narrow.
  fs::path parent = tmp.path() / "up";
  fs::create_directory(parent);
  ::chmod(parent.c_str(), 0755);
  // Here "orvy" is missing and gets created as 0700, while its parent already exists and has to
  // keep 0755.
  ASSERT_TRUE(WriteSettingsFile(parent / "orvy" / "app.json", "x").ok());
  EXPECT_EQ(Mode(parent), 0755u);
  EXPECT_EQ(Mode(parent / "orvy"), 0700u);
}

// Empty content is still a save: the file has to exist afterwards, not read as absent.
TEST(SettingsFile, EmptyBytesMakeAnEmptyFile) {
  TempDir tmp;
  ASSERT_TRUE(WriteSettingsFile(tmp.path() / "app.json", "").ok());
  EXPECT_EQ(Read(tmp.path() / "app.json"), "");
}

TEST(SettingsFile, FailedWriteLeavesTheOldFile) {
  TempDir tmp;
  // The folder's place is taken by a plain file: nothing can be created below it.
  { std::ofstream(tmp.path() / "blocked") << "x"; }
  Status st = WriteSettingsFile(tmp.path() / "blocked" / "config.json", "{}");
  ASSERT_FALSE(st.ok());
  // The error has to name the path, so that a user can tell which place was blocked.
  EXPECT_NE(st.error().text().find("blocked"), std::string::npos) << st.error().text();

  // A folder where the file should be: the rename fails and the temp file goes away.
  fs::create_directory(tmp.path() / "config.json");
  { std::ofstream(tmp.path() / "config.json" / "keep") << "x"; }
  // A rename cannot put a file in the place of a folder. This failure comes after the temporary
  // file was written, so the entry count below shows whether it was cleaned up.
  EXPECT_FALSE(WriteSettingsFile(tmp.path() / "config.json", "{}").ok());
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2);  // "blocked" and the folder "config.json"
  EXPECT_TRUE(fs::exists(tmp.path() / "config.json" / "keep"));
}

// What another local user could have put there, and what no settings file is: each read
// ends at once with the reason, and only our own private files are read.
TEST(SettingsFile, ReadsOnlyOurOwnPrivateRegularFiles) {
  // Any uid other than our own will do; it does not need an account.
  const uid_t other = ::geteuid() + 4242;
  struct Case {
    std::string what;
    // Puts the row's file, or whatever stands in its place, into a fresh 0700 folder. It may also
    // change the folder itself.
    std::function<void(const fs::path& dir, const fs::path& file)> make;
    std::string want;  // after "<file>: ", or the bytes when it has no "!"
  } cases[] = {
      {"ours, 0600", [](auto&, auto& f) { std::ofstream(f) << "{}"; ::chmod(f.c_str(), 0600); }, "{}"},
      {"ours, 0644 in a 0755 folder",
       [](auto& d, auto& f) {
         std::ofstream(f) << "{}";
         ::chmod(f.c_str(), 0644);
         ::chmod(d.c_str(), 0755);
       },
       "{}"},
      {"missing", [](auto&, auto&) {}, "<absent>"},
      {"another user's", [&](auto&, auto& f) { std::ofstream(f) << "{}"; (void)::chown(f.c_str(), other, 0); },
       "!owned by another user (uid " + std::to_string(other) + ")"},
      {"group-writable", [](auto&, auto& f) { std::ofstream(f) << "{}"; ::chmod(f.c_str(), 0620); },
       "!writable by group or others"},
      {"world-writable", [](auto&, auto& f) { std::ofstream(f) << "{}"; ::chmod(f.c_str(), 0606); },
       "!writable by group or others"},
      {"in a group-writable folder",
       [](auto& d, auto& f) {
         std::ofstream(f) << "{}";
         ::chmod(d.c_str(), 0770);
       },
       "!its folder is writable by group or others"},
      {"in a world-writable shared folder",
       [](auto& d, auto& f) {
         std::ofstream(f) << "{}";
         ::chmod(d.c_str(), 01777);
       },
       "!its folder is writable by group or others"},
      {"in another user's folder",
       [&](auto& d, auto& f) {
         std::ofstream(f) << "{}";
         (void)::chown(d.c_str(), other, 0);
       },
       "!its folder is owned by another user (uid " + std::to_string(other) + ")"},
      {"a FIFO", [](auto&, auto& f) { ::mkfifo(f.c_str(), 0600); }, "!not a regular file"},
      {"a folder", [](auto&, auto& f) { fs::create_directory(f); }, "!not a regular file"},
      {"a link to /dev/zero", [](auto&, auto& f) { fs::create_symlink("/dev/zero", f); },
       "!a symbolic link, not a regular file"},
      {"a link to our own file",
       [](auto& d, auto& f) {
         std::ofstream(d / "real.json") << "{}";
         fs::create_symlink(d / "real.json", f);
       },
       "!a symbolic link, not a regular file"},
      {"over the limit",
       [](auto&, auto& f) {
         std::ofstream(f) << "{}";
         // Extends the file to one byte over the limit without writing that many bytes.
         fs::resize_file(f, kSettingsFileLimit + 1);
       },
       "!larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // The checks also cover the containing folder, so the rows change this subfolder and leave the
    // mode and owner of the temporary root alone.
    fs::path dir = tmp.path() / "orvy", file = dir / "config.json";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    c.make(dir, file);
    // Without root the chown has failed and the file is still ours, so the row proves nothing.
    // Unlike a skip, continue lets the remaining rows run.
    if (c.want.find("another user") != std::string::npos && ::geteuid() != 0) continue;  // chown needs root
    std::string want = c.want[0] == '!' ? "!" + file.string() + ": " + c.want.substr(1) : c.want;
    // Opening a FIFO that has no writer can block, and /dev/zero never ends, so for those rows it
    // matters that the call returns at all.
    EXPECT_EQ(Read(file), want);
  }
  // A folder that is not there holds no file.
  EXPECT_EQ(Read("/nonexistent-orvy-folder/config.json"), "<absent>");
}

// The limit itself is allowed; together with the row that is one byte larger, this pins the
// boundary.
TEST(SettingsFile, AFileAtTheLimitIsRead) {
  TempDir tmp;
  fs::path file = tmp.path() / "app.json";
  ASSERT_TRUE(WriteSettingsFile(file, std::string(kSettingsFileLimit, ' ')).ok());
  EXPECT_EQ(Read(file).size(), kSettingsFileLimit);
}

// A temporary name is a dot, the settings file's name, another dot and six letters or digits. Only
// a regular file of that shape, for a listed name and older than the cut-off, may go.
TEST(SettingsFile, StaleTempFilesOfCutSavesGo) {
  TempDir tmp;
  const fs::path& dir = tmp.path();
  auto now = fs::file_time_type::clock::now();
  struct Entry {
    std::string name;
    bool old;
    bool gone;
  } entries[] = {
      {".config.json.Ab12Cd", true, true},
      {".voice.json.zzzzzz", true, true},
      {".config.json.Ab12Cd9", true, false},  // not the writer's shape
      {".config.json.Ab1-Cd", true, false},
      {".other.json.Ab12Cd", true, false},    // not a settings file's
      {".config.json.Xy34Zw", false, false},  // a save may still be writing it
      {"config.json", true, false},
  };
  for (const auto& e : entries) {
    // The unnamed stream is closed at the end of this statement, so its write cannot disturb the
    // time set on the next line.
    std::ofstream(dir / e.name) << "x";
    fs::last_write_time(dir / e.name, e.old ? now - std::chrono::minutes(2) : now);
  }
  // A folder and a link of the same shape are no temporary files of ours.
  fs::create_directory(dir / ".app.json.Folder");
  fs::create_symlink(dir / "config.json", dir / ".app.json.Linked");
  fs::last_write_time(dir / ".app.json.Folder", now - std::chrono::minutes(2));

  // The cut-off of one minute lies between the two ages in use, two minutes and none. Of the seven
  // entries, just the first two match in name and age, hence 2.
  EXPECT_EQ(RemoveStaleTempFiles(dir, {"config.json", "voice.json", "app.json"}, now - std::chrono::minutes(1)), 2u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.gone) << e.name;
  EXPECT_TRUE(fs::exists(dir / ".app.json.Folder"));
  EXPECT_TRUE(fs::is_symlink(dir / ".app.json.Linked"));
  // A missing folder counts as nothing to remove, not as an error.
  EXPECT_EQ(RemoveStaleTempFiles(dir / "missing", {"config.json"}, now), 0u);
}

}  // namespace
}  // namespace orvy::core
