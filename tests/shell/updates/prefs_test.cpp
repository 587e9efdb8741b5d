// The application preferences: how "app.json" reads and writes, and what its readers see.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/updates/prefs.h"

namespace orvy::shell {
namespace {

// Stands in for the file on disk: an empty `bytes` is a file that does not exist yet, and a write
// replaces the whole content. `mu` covers one read or one write, not the pair, so keeping a
// read-change-write whole is left to UpdatePrefs.
struct MemoryFile {
  std::mutex mu;
  std::optional<std::string> bytes;

  // Both callbacks capture `this`, so the MemoryFile must outlive each PrefsFile made from it.
  // Separate calls give handles on the same `bytes`, which is why the tests can ask for a new one
  // at each step.
  PrefsFile file() {
    return PrefsFile{[this] {
                       std::lock_guard lock(mu);
                       return bytes;
                     },
                     [this](std::string_view b) {
                       std::lock_guard lock(mu);
                       bytes = std::string(b);
                     }};
  }
};

// Among spellings of one known key the last one with a usable value wins, and Encode writes it
// under the lower-case name. Unknown keys get no such folding: "Future" and "future" stay two
// entries.
TEST(Prefs, KeysAreReadWithoutRegardToCase) {
  struct Case {
    const char* file;
    bool auto_update, share_activity;
    int64_t opacity;
    const char* written;  // after a change of nothing
  } cases[] = {
      {R"({"AUTO_UPDATE":false})", false, true, 50, R"({"auto_update":false})"},
      {R"({"Auto_Update":false,"auto_update":true})", true, true, 50, R"({"auto_update":true})"},
      {R"({"Share_Activity":false,"OVERLAY_opacity":70})", true, false, 70,
       R"({"share_activity":false,"overlay_opacity":70})"},
      // A later spelling of the wrong type leaves the earlier value.
      {R"({"auto_update":false,"AUTO_UPDATE":"yes"})", false, true, 50, R"({"auto_update":false})"},
      {R"({"Future":1,"future":2})", true, true, 50, R"({"Future":1,"future":2})"},
  };
  for (const auto& c : cases) {
    AppPrefs p = AppPrefs::Parse(c.file);
    EXPECT_EQ(p.AutoUpdate(), c.auto_update) << c.file;
    EXPECT_EQ(p.ShareActivity(), c.share_activity) << c.file;
    EXPECT_EQ(p.OverlayOpacity(), c.opacity) << c.file;
    // Defaults that were merely read are not written: the first row reads opacity 50, yet its
    // output holds "auto_update" alone.
    EXPECT_EQ(p.Encode(), c.written) << c.file;
  }
}

TEST(Prefs, WrittenCompactInTheTablesOrderWithUnknownKeysAfter) {
  AppPrefs p = AppPrefs::Parse(
      R"({ "zeta": {"a": [1, 2]}, "overlay_opacity": 70, "overlay_names": "never", "overlay_who": "speaking",
           "overlay": false, "icon_version": "0.9.5", "share_activity": true, "autostart": true, "alpha": null,
           "auto_update": false })");
  // Known keys come out in a fixed order whatever the input's, while unknown ones keep the order
  // they were read in: "zeta" stays before "alpha", and its null value is kept too.
  EXPECT_EQ(p.Encode(),
            R"({"auto_update":false,"autostart":true,"share_activity":true,"icon_version":"0.9.5","overlay":false,)"
            R"("overlay_who":"speaking","overlay_names":"never","overlay_opacity":70,"zeta":{"a":[1,2]},"alpha":null})");
  // Encoding is stable: reading the output back and writing it again changes nothing.
  EXPECT_EQ(AppPrefs::Parse(p.Encode()).Encode(), p.Encode());
}

TEST(Prefs, DefaultsAndFalseStored) {
  MemoryFile m;
  AppPrefs none = LoadPrefs(m.file());
  EXPECT_TRUE(none.AutoUpdate());
  EXPECT_TRUE(none.ShareActivity());
  EXPECT_TRUE(none.Overlay());
  EXPECT_EQ(none.OverlayWho(), "all");
  EXPECT_EQ(none.OverlayNames(), "always");
  EXPECT_EQ(none.OverlayOpacity(), 50);
  EXPECT_EQ(none.IconVersion(), "");

  // Switched off, automatic updates stay off: false is a value of its own, not unset.
  UpdatePrefs(m.file(), [](AppPrefs& p) { p.SetAutoUpdate(false); });
  EXPECT_EQ(*m.bytes, R"({"auto_update":false})");
  EXPECT_FALSE(LoadPrefs(m.file()).AutoUpdate());
  UpdatePrefs(m.file(), [](AppPrefs& p) { p.SetShareActivity(false); });
  EXPECT_EQ(*m.bytes, R"({"auto_update":false,"share_activity":false})");
  EXPECT_FALSE(LoadPrefs(m.file()).AutoUpdate());
  UpdatePrefs(m.file(), [](AppPrefs& p) { p.SetAutoUpdate(true); });
  // A switch set to true is stored although true is also its default, and the key changed earlier
  // by another update is still there.
  EXPECT_EQ(*m.bytes, R"({"auto_update":true,"share_activity":false})");
}

TEST(Prefs, OverlayValuesAreClampedAndNarrowed) {
  // Numbers are clamped to 10..100, so 5 and -3 read as 10 and 250 as 100. A value that is no
  // 64-bit integer counts as unset and gives 50, and an unknown word gives that key's default.
  struct Read {
    const char* file;
    int64_t opacity;
    const char* who;
    const char* names;
  } reads[] = {
      {R"({})", 50, "all", "always"},
      {R"({"overlay_opacity":5,"overlay_who":"speaking","overlay_names":"speaking"})", 10, "speaking", "speaking"},
      {R"({"overlay_opacity":10,"overlay_names":"never"})", 10, "all", "never"},
      {R"({"overlay_opacity":100,"overlay_who":"everyone"})", 100, "all", "always"},
      {R"({"overlay_opacity":250,"overlay_names":"sometimes"})", 100, "all", "always"},
      {R"({"overlay_opacity":-3})", 10, "all", "always"},
      {R"({"overlay_opacity":9223372036854775808})", 50, "all", "always"},  // past the range: another type
      {R"({"overlay_opacity":50.5})", 50, "all", "always"},
      {R"({"overlay_opacity":"70"})", 50, "all", "always"},
  };
  for (const auto& r : reads) {
    AppPrefs p = AppPrefs::Parse(r.file);
    EXPECT_EQ(p.OverlayOpacity(), r.opacity) << r.file;
    EXPECT_EQ(p.OverlayWho(), r.who) << r.file;
    EXPECT_EQ(p.OverlayNames(), r.names) << r.file;
  }
  // The setters apply the same limits before storing: 0 becomes 10 and 1000 becomes 100. Unlike
  // the switches, "all" and "always" leave their keys out of the output, and so does the unknown
  // "anyone".
  struct Write {
    int64_t opacity;
    const char* who;
    const char* names;
    const char* written;
  } writes[] = {
      {0, "all", "always", R"({"overlay_opacity":10})"},
      {1000, "speaking", "never", R"({"overlay_who":"speaking","overlay_names":"never","overlay_opacity":100})"},
      {64, "anyone", "speaking", R"({"overlay_names":"speaking","overlay_opacity":64})"},
  };
  for (const auto& w : writes) {
    // Fresh preferences for each row, so the output shows only what these three setters stored.
    AppPrefs p;
    p.SetOverlayOpacity(w.opacity);
    p.SetOverlayWho(w.who);
    p.SetOverlayNames(w.names);
    EXPECT_EQ(p.Encode(), w.written) << w.opacity;
  }
}

TEST(Prefs, AKeyOfTheWrongTypeIsUnsetAlone) {
  MemoryFile m;
  m.bytes = R"({"auto_update":"no","share_activity":false,"overlay":1,"icon_version":7,"future":"kept"})";
  AppPrefs p = LoadPrefs(m.file());
  EXPECT_TRUE(p.AutoUpdate());
  EXPECT_FALSE(p.ShareActivity());
  EXPECT_TRUE(p.Overlay());
  EXPECT_EQ(p.IconVersion(), "");
  UpdatePrefs(m.file(), [](AppPrefs& p) { p.SetIconVersion("0.9.6"); });
  // The next write drops the known keys whose type was wrong ("auto_update", "overlay"), whereas
  // the unknown "future" passes through.
  EXPECT_EQ(*m.bytes, R"({"share_activity":false,"icon_version":"0.9.6","future":"kept"})");
}

TEST(Prefs, AFileThatIsNotAJSONObjectReadsAsDefaultsAndIsReplaced) {
  // The starts are no file, broken JSON, an array, empty content, a bare string, and an object
  // nested 60000 deep. That last one is well-formed, yet it also counts as unreadable, so "deep"
  // is not carried over as an unknown key.
  for (std::optional<std::string> start :
       {std::optional<std::string>(), std::optional<std::string>("{not json"), std::optional<std::string>("[1,2]"),
        std::optional<std::string>(""), std::optional<std::string>("\"auto_update\""),
        std::optional<std::string>(R"({"deep":)" + std::string(60000, '[') + std::string(60000, ']') + "}")}) {
    MemoryFile m;
    m.bytes = start;
    AppPrefs p = LoadPrefs(m.file());
    EXPECT_EQ(p.Encode(), "{}");
    EXPECT_TRUE(p.AutoUpdate());
    UpdatePrefs(m.file(), [](AppPrefs& p) { p.SetAutoUpdate(false); });
    EXPECT_EQ(*m.bytes, R"({"auto_update":false})");
  }
}

// Each update rewrites the whole file, so two overlapping ones could put back an old value of the
// other's key. The test holds only if UpdatePrefs lets one finish before the next reads.
TEST(Prefs, ConcurrentChangesOfDifferentKeysLoseNeither) {
  MemoryFile m;
  PrefsFile file = m.file();
  constexpr int kRounds = 200;
  std::thread updates([&] {
    for (int i = 0; i < kRounds; ++i) UpdatePrefs(file, [&](AppPrefs& p) { p.SetAutoUpdate(i % 2 == 1); });
  });
  std::thread icon([&] {
    for (int i = 0; i < kRounds; ++i) {
      UpdatePrefs(file, [&](AppPrefs& p) { p.SetIconVersion("0.9." + std::to_string(i)); });
    }
  });
  updates.join();
  icon.join();
  AppPrefs p = LoadPrefs(file);
  // The last round is i = 199, which is odd, so the final value is true.
  EXPECT_TRUE(p.AutoUpdate());
  EXPECT_EQ(p.IconVersion(), "0.9." + std::to_string(kRounds - 1));
  // `bytes` is read without `mu` here, which is fine only because both threads have been joined.
  EXPECT_EQ(*m.bytes, R"({"auto_update":true,"icon_version":"0.9.199"})");
}

}  // namespace
}  // namespace orvy::shell
