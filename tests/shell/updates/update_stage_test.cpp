// Staging an update on real temporary folders, from bundles that tests/signer/sign_bundle.py
// builds, signs and tars, served over TLS by a private fake service: the tamper table,
// a success, a trial's settling and its failures, the page's events, and the sweep of what
// ended runs left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "common/platform_info.h"
#include "fake_service/fake_service.h"
#include "fake_service/run_tool.h"
#include "shell/updates/update_download.h"
#include "shell/updates/update_install.h"
#include "shell/updates/updates.h"
#include "signer/manifest.h"
#include "signer/signer.h"
#include "signed_bundles.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testing::Made;
using testing::ReadAll;
using testing::Bundles;

// The id of a process that has ended: what it left behind is a leftover.
pid_t EndedPid() {
  // The child leaves with _exit, so it runs no exit handlers and does not flush the test's
  // buffered output a second time. The parent waits for it, because an unreaped child would still
  // hold its id and look alive. A failed fork returns -1, which is why callers assert that the id
  // is above 0.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

// Each test works in a root folder of its own: root/Orvy is the installed bundle, root/tmp takes
// the downloads, and staged, trial and old bundles appear beside Orvy. The updater's hooks point
// into this fixture, so updates is declared last and is destroyed first, while what the hooks use
// still exists.
struct Staging : ::testing::Test {
  fake::FakeService svc{{.tls = true}};
  std::string root, bundle, temp;
  std::vector<std::pair<std::string, Json>> events;
  // Left empty, these two hooks let the real system calls through. They are looked up at each
  // call, so a test can set or clear them after the updater and its setup were made.
  std::function<int(const std::string&, const std::string&)> rename_hook;
  std::function<int(const std::string&, const std::string&)> exchange_hook;
  std::unique_ptr<Updates> updates;

  void SetUp() override {
    const Bundles& b = Made();
    // mkdtemp writes the final name over the X's in place, so it needs a writable string, and root
    // is taken from it only afterwards.
    std::string pattern = fs::temp_directory_path().string() + "/orvy-staging-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    bundle = root + "/Orvy";
    temp = root + "/tmp";
    fs::create_directories(bundle + "/bin");
    fs::create_directories(temp);
    std::ofstream(bundle + "/bin/orvy") << "#!/bin/sh\necho old\n";
    // Version 0.9.6 is one step below the 0.9.7 that the cases offer, so the offered build counts
    // as newer.
    std::ofstream(bundle + "/bundle.json") << R"({"identifier":"se.quillmoor.orvy","version":"0.9.6"})";
    b.Serve(svc);
    Make();
  }
  void TearDown() override { fs::remove_all(root); }

  // Builds a new setup on each call. The same values go to Updates in Make and straight to
  // StartTrial and SettleTrial in the tests, so staging, trial and settling agree on key, folders
  // and hooks.
  UpdaterSetup Setup(std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
    UpdaterSetup s;
    // The "hangs" case expects the text "did not end within 2 s", so this value and that text
    // change together.
    s.program_check = std::chrono::seconds(2);
    s.key = Made().key;
    s.ca_pem = svc.ca_pem();
    s.download_timeout = timeout;
    s.temp_dir = temp;
    s.bundle_path = [this]() -> Result<std::string> { return bundle; };
    s.rename = [this](const std::string& from, const std::string& to) {
      if (rename_hook) return rename_hook(from, to);
      return ::rename(from.c_str(), to.c_str());
    };
    s.exchange = [this](const std::string& a, const std::string& b) {
      if (exchange_hook) return exchange_hook(a, b);
      // RENAME_EXCHANGE swaps the two paths in one atomic step, so there is no moment without an
      // installed bundle. Both paths must exist and lie on the same file system.
      return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    };
    // This folder is never created, so settling a trial has no desktop database to refresh and the
    // tests stay inside root.
    s.applications_dir = root + "/no-applications";
    return s;
  }
  // Replaces the updater, as a new run of the app would, while the files on disk stay. Events
  // already collected stay too, and a test that wants new ones must call SetShown again on the new
  // object.
  void Make(std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
    Updates::Hooks hooks;
    hooks.emit = [this](const std::string& n, const nlohmann::ordered_json& v) {
      // Going through text turns the ordered JSON into the plain kind, so the tests compare keys
      // and values without depending on the order of the keys.
      events.emplace_back(n, Json::parse(v.dump()));
    };
    updates = std::make_unique<Updates>(std::move(hooks), Setup(timeout));
  }

  // A given path changes only where the first asset is fetched from. Its size, digest and
  // signature stay those of the named case, so whatever the path serves is judged against that
  // case's feed data.
  releases::Release ReleaseOf(const std::string& name, const std::string& path = "") {
    releases::Release r = Made().ReleaseOf(name, svc.url());
    if (!path.empty()) r.assets[0].url = svc.url() + path;
    return r;
  }

  // The manifest serves as a fingerprint of the installed bundle: a test takes it before and after
  // a step and compares the two texts.
  std::string Installed() { return *signer::MakeManifest(bundle); }
  std::string Staged() { return root + "/.Orvy-staged/Orvy"; }
  // Gives bare names, first from the temporary folder and then from root. A staged build counts as
  // well, so a successful staging leaves ".Orvy-staged" here. The order within a folder is
  // unspecified, so the tests compare lists of at most one name.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    for (const auto& dir : {temp, root}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.starts_with("orvy-update-") || n.starts_with("orvy-dmg-") || n.starts_with(".Orvy-")) left.push_back(n);
      }
    }
    return left;
  }
};

TEST_F(Staging, TheTamperTableIsRefusedAndLeavesNothing) {
  // The table uses this text twice: to build the expected messages, and below to tell which
  // refusals must also be marked as a failed check.
  const std::string check = std::string(kSafetyCheck);
  struct Case {
    std::string name;
    std::string error;     // the whole text, or its start when `prefix`
    bool prefix = false;
    std::string path = "";  // served from here instead of the case's file
    bool fetched = true;    // whether the build is downloaded at all
  } cases[] = {
      {"file_changed", check + " (signature: bin/orvy has changed since it was signed)"},
      {"file_added", check + " (signature: lib/added.so isn't in the manifest)"},
      {"file_removed", check + " (signature: lib/libextra.so.1 is missing)"},
      {"mode_changed", check + " (signature: bin/orvy has mode 0644, not the signed 0755)"},
      {"link_absolute",
       R"(could not open the update image: Orvy/lib/passwd: the link's target "/etc/passwd" leaves the bundle)"},
      {"link_up", R"(could not copy the update: lib/up: the link's target "../../x" leaves the bundle)"},
      {"other_identifier", check + R"( (the app is "se.example.other", not "se.quillmoor.orvy"))"},
      {"other_version", check + " (the app is version 0.9.8, not 0.9.7)"},
      {"entry_dotdot", R"(could not open the update image: "../x": the path leaves the image)"},
      {"entry_absolute", R"(could not open the update image: "/abs": an absolute path)"},
      {"hard_link", R"(could not open the update image: "Orvy/bin/hard": a hard link)"},
      {"fifo", R"(could not open the update image: "Orvy/bin/fifo": a device, FIFO or socket)"},
      {"setuid", R"(could not open the update image: "Orvy/bin/helper": setuid or setgid)"},
      {"manifest_other_key", check + " (signature: the bundle isn't signed by Orvy's release key)"},
      {"manifest_sig_missing", check + " (signature: open ", true},
      {"feed_sig_empty", check + " (the disk image: signature: the release feed gives this build no signature)",
       false, "", false},
      {"feed_sig_short",
       check + " (the disk image: signature: the release feed's signature for this build isn't valid)", false, "",
       false},
      {"feed_sig_other_key", check + " (the disk image: signature: the build isn't signed by Orvy's release key)",
       false, "", false},
      {"sha_63_digits", check + " (the release feed's sha256 for this build isn't valid)", false, "", false},
      {"one_byte_more", check + " (the download is larger than ", true},
      {"wrong_digest", check + " (the download's sha256 isn't the one the release feed gives)"},
      {"good", "update download failed: HTTP 404", false, "/dl/missing.tar.gz"},
      {"no_load", check + " (bin/orvy does not start: exit status 127 (orvy: error while loading shared libraries: "
                          "libnotthere.so.9: cannot open shared object file))"},
      {"says_other", check + R"( (bin/orvy says "orvy 0.9.6", not orvy 0.9.7))"},
      {"hangs", check + " (bin/orvy --version did not end within 2 s)"},
  };
  const std::string before = Installed();
  // The cases share one updater and one installed bundle. That works because each refusal must
  // leave nothing behind: the checks at the end of a round are also the starting conditions of the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps the requests of earlier cases, so only the difference counts. A bad
    // signature or digest in the feed itself must be refused with no request at all, while a bad
    // file costs exactly one.
    const size_t asked = svc.Requests().size();
    Status st = updates->StageUpdate(ReleaseOf(c.name, c.path));
    EXPECT_EQ(svc.Requests().size() - asked, c.fetched ? 1u : 0u);
    ASSERT_FALSE(st.ok());
    if (c.prefix) {
      // For these cases the rest of the text is left open, such as the path that could not be
      // opened. Comparing the cut text, not a yes or no, makes a failure print what came instead.
      EXPECT_EQ(st.error().text().substr(0, c.error.size()), c.error) << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.error);
    }
    // A refusal by the safety check must carry its mark and another failure must not:
    // "file_changed" is marked, while "link_absolute", which fails in unpacking, and the HTTP 404
    // are not.
    EXPECT_EQ(IsFailedCheck(st.error()), c.error.starts_with(check));
    EXPECT_EQ(Installed(), before);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    // No version is held as staged and no phase is left open, so the updater can take the next
    // release.
    EXPECT_EQ(updates->StagedVersion(), "");
    EXPECT_EQ(updates->CurrentStage().phase, "");
  }
}

TEST_F(Staging, DownloadFailures) {
  // Only https, whatever the feed says.
  auto plain = ReleaseOf("good");
  plain.assets[0].url = "http://" + plain.assets[0].url.substr(8);
  Status st = updates->StageUpdate(plain);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "update download failed: GET " + Quote(plain.assets[0].url) +
                                   ": only https is allowed here");
  // Nor through a redirect.
  svc.Route("GET", "/moved", [this](const fake::Request&) {
    fake::Response r;
    r.status = 302;
    // The target is the good build on the same port, so only the plain scheme of the redirect can
    // be the reason for the refusal.
    r.headers = {{"Location", "http://127.0.0.1:" + std::to_string(svc.port()) + "/dl/good.tar.gz"}};
    return r;
  });
  st = updates->StageUpdate(ReleaseOf("good", "/moved"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("update download failed: GET ")) << st.error().text();
  // The one request is /moved itself. The plain address before it was refused without asking, and
  // the redirect was not followed.
  EXPECT_EQ(svc.Requests().size(), 1u);
  // A download that stalls past the request's time-out.
  std::string body = ReadAll(Made().dir + "/" + Made().cases["cases"]["good"]["file"].get<std::string>());
  svc.Route("GET", "/slow", [body](const fake::Request&) {
    fake::Response r;
    r.body = body;
    r.trickle = 10;
    // Each gap is shorter than the 400 ms limit set below, so a limit on silence alone would not
    // end this download. The limit has to cover the request as a whole.
    r.trickle_gap = std::chrono::milliseconds(100);
    return r;
  });
  // The time-out is fixed when the updater is made, so a shorter one needs a new updater.
  Make(std::chrono::milliseconds(400));
  auto slow = ReleaseOf("good", "/slow");
  st = updates->StageUpdate(slow);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("update download failed: GET ")) << st.error().text();
  // The time-out is reported as a network error, which a caller can tell from a failed check
  // without reading the text.
  EXPECT_TRUE(st.error().is(ErrorKind::network)) << st.error().text();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Each case differs from a usable release in one point: the kind of archive, the platform, the
// architecture or the version. The last has a fitting build but offers 0.9.6 over 0.9.6, and an
// equal version is not newer.
TEST_F(Staging, NoBuildForThisPlatformOrNotNewer) {
  struct Case {
    std::string version, platform, kind, arch, error;
  } cases[] = {
      {"0.9.7", "linux", "zip", std::string(platform_info::Arch()), "this release has no build for your platform"},
      {"0.9.7", "macos", "tar.gz", std::string(platform_info::Arch()), "this release has no build for your platform"},
      {"0.9.7", "linux", "tar.gz", "not-this-arch", "this release has no build for your platform"},
      {"0.9.6", "linux", "tar.gz", std::string(platform_info::Arch()),
       std::string(kSafetyCheck) + " (0.9.6 isn't newer than 0.9.6)"},
  };
  for (const auto& c : cases) {
    auto r = ReleaseOf("good");
    r.version = c.version;
    r.assets[0].platform = c.platform;
    r.assets[0].kind = c.kind;
    r.assets[0].arch = c.arch;
    Status st = updates->StageUpdate(r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
  }
  // These releases are turned down from the feed's data alone, before anything is downloaded.
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(Staging, ASignedBundleIsStagedBesideAndEventsComeInOrder) {
  const std::string before = Installed();
  // Events are sent only while the page is shown, so this must come before the staging whose
  // events are checked below.
  updates->SetShown(true);
  Status st = updates->StageUpdate(ReleaseOf("good"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The installed bundle is untouched until a start of the new one proves itself.
  EXPECT_EQ(Installed(), before);
  EXPECT_EQ(StagedBeside(bundle), "0.9.7");
  // The unpacked copy is verified on disk, not just the archive it came from. The next two checks
  // make sure that the relative link and the executable mode came through unpacking.
  EXPECT_TRUE(signer::VerifyApp(Staged(), "se.quillmoor.orvy", "0.9.7", Made().key).ok());
  EXPECT_EQ(fs::read_symlink(Staged() + "/lib/libextra.so"), "libextra.so.1");
  EXPECT_EQ(fs::status(Staged() + "/bin/orvy").permissions(), fs::perms(0755));
  EXPECT_EQ(updates->StagedVersion(), "0.9.7");
  EXPECT_EQ(updates->CurrentStage().phase, "");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{".Orvy-staged"});

  const int64_t size = Made().cases["cases"]["good"]["asset"]["size_bytes"];
  // At least three events: downloading, one progress report and installing. The index arithmetic
  // below relies on this.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().first, "update:state");
  EXPECT_EQ(events.front().second, (Json{{"state", "downloading"}, {"version", "0.9.7"}, {"message", ""}}));
  EXPECT_EQ(events.back().first, "update:state");
  EXPECT_EQ(events.back().second, (Json{{"state", "installing"}, {"version", "0.9.7"}, {"message", ""}}));
  // Skips the first and the last event, which are the state changes. What lies between them must
  // be progress, always against the size the feed gives.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "update:progress");
    EXPECT_EQ(events[i].second["total"], size);
  }
  // The last report before installing has received equal to total, so the page's count ends at the
  // full size.
  EXPECT_EQ(events[events.size() - 2].second,
            (Json{{"version", "0.9.7"}, {"received", size}, {"total", size}}));

  // Staged already: nothing happens and nothing is said.
  events.clear();
  EXPECT_TRUE(updates->StageUpdate(ReleaseOf("good")).ok());
  EXPECT_TRUE(events.empty());
  // However this process ends, the staged build stays for a later start to try.
  updates.reset();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{".Orvy-staged"});
  EXPECT_EQ(Installed(), before);
  // A later staging replaces it whole.
  Make();
  // A marker that is not part of the bundle. If the new build were unpacked over the old one, this
  // file would survive.
  std::ofstream(Staged() + "/stale") << "of the earlier staging";
  ASSERT_TRUE(updates->StageUpdate(ReleaseOf("good")));
  EXPECT_FALSE(fs::exists(Staged() + "/stale"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{".Orvy-staged"});
}

// The staged build on trial: moved into a folder of this process, then either settled in the
// installed bundle's place in one exchange (the bundle it replaced gone) or dropped.
TEST_F(Staging, ATrialSettlesOrIsDropped) {
  const std::string before = Installed();
  // The dropped trial goes first because it leaves 0.9.6 installed, so the second round can still
  // compare with the same manifest before it settles 0.9.7.
  for (bool proves : {false, true}) {
    SCOPED_TRACE(proves ? "proves itself" : "does not");
    ASSERT_TRUE(updates->StageUpdate(ReleaseOf("good")));
    auto trial = StartTrial(bundle, "0.9.7", Setup());
    ASSERT_TRUE(trial.ok()) << trial.error().text();
    // The folder's name carries the id of the process that runs the trial.
    EXPECT_TRUE(fs::path(trial->folder).filename().string().starts_with(Sprintf(".Orvy-trial-%d-", ::getpid())));
    EXPECT_EQ(trial->bundle, trial->folder + "/Orvy");
    // Whether a bundle is on trial, and which installed bundle it belongs to, is told from its
    // path: root/.Orvy-trial-.../Orvy leads back to root/Orvy.
    EXPECT_TRUE(OnTrial(trial->bundle));
    EXPECT_FALSE(OnTrial(bundle));
    EXPECT_EQ(InstalledBundleOf(trial->bundle), bundle);
    // The staged build was moved, not copied, so one that fails its trial is not waiting there to
    // be tried again.
    EXPECT_EQ(StagedBeside(bundle), "");
    // False until the trial's build has taken the installed bundle's place; the same call after
    // SettleTrial gives true.
    EXPECT_FALSE(TrialInstalled(*trial, bundle));
    EXPECT_EQ(Installed(), before);
    if (proves) {
      ASSERT_TRUE(SettleTrial(trial->bundle, bundle, Setup()));
      EXPECT_TRUE(TrialInstalled(*trial, bundle));
      EXPECT_TRUE(signer::VerifyApp(bundle, "se.quillmoor.orvy", "0.9.7", Made().key).ok());
    } else {
      DropTrial(*trial);
      EXPECT_EQ(Installed(), before);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    Make();
  }
}

// A staged build is checked again when its trial starts (it may have lain there since an
// earlier run): one changed meanwhile is refused and removed, and the installed one stays.
TEST_F(Staging, AStagedBuildChangedSinceIsRefusedAtItsTrial) {
  const std::string before = Installed();
  ASSERT_TRUE(updates->StageUpdate(ReleaseOf("good")));
  // Appending keeps the file's mode and its earlier contents, so the refusal has to come from the
  // changed contents and not from the mode.
  std::ofstream(Staged() + "/bin/orvy", std::ios::app) << "echo changed\n";
  auto trial = StartTrial(bundle, "0.9.7", Setup());
  ASSERT_FALSE(trial.ok());
  EXPECT_EQ(trial.error().text(), std::string(kSafetyCheck) + " (signature: bin/orvy has changed since it was signed)");
  EXPECT_EQ(Installed(), before);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // And one of another version than the restart means is not taken either.
  Make();
  ASSERT_TRUE(updates->StageUpdate(ReleaseOf("good")));
  // The staged build is 0.9.7 and validly signed. Only the version asked for differs, and that
  // alone must stop the trial.
  EXPECT_FALSE(StartTrial(bundle, "0.9.8", Setup()).ok());
  EXPECT_EQ(Installed(), before);
}

// The download is written in a private folder of its own; an answer that says it is larger
// than the feed's size is refused before a byte is written; what ended runs left goes.
TEST_F(Staging, TheDownloadsPrivateFolder) {
  auto release = ReleaseOf("good");
  // Leftovers of a process that ended, and things that are not for us to take.
  const pid_t dead = EndedPid();
  ASSERT_GT(dead, 0);
  // The number in a leftover's name is the id of the process that made it. Both prefixes are tried
  // here, with an id whose process has ended, so both folders must go.
  const std::string gone1 = Sprintf("orvy-update-%d-aaaaaa", dead), gone2 = Sprintf("orvy-dmg-%d-bbbbbb", dead);
  fs::create_directories(temp + "/" + gone1);
  std::ofstream(temp + "/" + gone1 + "/download.gz") << "half a download";
  fs::create_directories(temp + "/" + gone2 + "/Orvy");
  // Two names that must stay: process 1 is running on any Linux system, and "x" is no process id,
  // so nothing shows that its owner ended.
  const std::string alive = "orvy-update-1-cccccc", named = "orvy-update-x-dddddd";
  fs::create_directories(temp + "/" + alive);
  fs::create_directories(temp + "/" + named);
  fs::create_directories(root + "/elsewhere");
  std::ofstream(root + "/elsewhere/keep") << "not ours to remove";
  // The name fits a leftover of the ended process, but it is a link and not a folder. Following it
  // would delete the file in root/elsewhere.
  const std::string link = Sprintf("orvy-update-%d-eeeeee", dead);
  fs::create_directory_symlink(root + "/elsewhere", temp + "/" + link);

  // What the temporary folder holds while the download runs.
  std::string during;
  // The handler runs while the updater waits for its answer, so it sees the temporary folder as it
  // is during the download: after the sweep and before the updater cleans up.
  svc.Route("GET", "/look", [&](const fake::Request&) {
    fake::Response r;
    r.body = ReadAll(Made().dir + "/" + Made().cases["cases"]["good"]["file"].get<std::string>());
    for (const auto& e : fs::directory_iterator(temp)) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      std::string name = e.path().filename().string();
      if (name == alive || name == named || name == link) continue;
      // The end of the name is random, so it is replaced by a fixed word that the expected text
      // can hold.
      if (name.starts_with(Sprintf("orvy-update-%d-", ::getpid()))) name = "ours";
      // Writes one piece per entry, with the permission bits in octal. A private folder gives
      // "ours 700 dir|", and a leftover or a loose file would add a second piece.
      during += Sprintf("%s %o %s|", name.c_str(), st.st_mode & 07777, S_ISDIR(st.st_mode) ? "dir" : "file");
    }
    return r;
  });
  Status st = updates->StageUpdate(ReleaseOf("good", "/look"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(during, "ours 700 dir|") << "the leftovers went first, and the download lies in a folder of ours";
  std::vector<std::string> now;
  for (const auto& e : fs::directory_iterator(temp)) now.push_back(e.path().filename().string());
  // Folder listings come in no fixed order, so both lists are sorted first. Only the three names
  // to be kept remain: the download's own folder is gone too.
  std::sort(now.begin(), now.end());
  std::vector<std::string> want{alive, link, named};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(now, want);
  EXPECT_TRUE(fs::exists(root + "/elsewhere/keep"));

  // A mirror whose answer says it is larger: not a byte is taken.
  Make();
  updates->SetShown(true);
  events.clear();
  svc.Route("GET", "/large", [&](const fake::Request&) {
    fake::Response r;
    // The body is 4096 bytes longer than the feed's size, and its bytes are not those of the
    // build. The expected text names the size, so that check must come before the digest.
    r.body = std::string(static_cast<size_t>(release.assets[0].size_bytes) + 4096, 'x');
    return r;
  });
  st = updates->StageUpdate(ReleaseOf("good", "/large"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), std::string(kSafetyCheck) + Sprintf(" (the download is larger than the %lld bytes the release feed gives)",
                                                                    static_cast<long long>(release.assets[0].size_bytes)));
  // A progress report at 0 bytes is allowed, since the download may announce itself before the
  // answer is judged. Any higher count would mean that part of the body was taken.
  for (const auto& [name, value] : events) {
    if (name == "update:progress") {
      EXPECT_EQ(value["received"], 0) << value.dump();
    }
  }
}

TEST_F(Staging, NotShownNoEventsAndMirrorsOverHttps) {
  svc.Route("GET", "/mirror", [this](const fake::Request&) {
    fake::Response r;
    r.status = 302;
    // The counterpart of the refused redirect to plain http: this one stays on https and is
    // followed. SetShown is never called in this test, so the staging succeeds without an event.
    r.headers = {{"Location", svc.url() + "/dl/good.tar.gz"}};
    return r;
  });
  Status st = updates->StageUpdate(ReleaseOf("good", "/mirror"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(StagedBeside(bundle), "0.9.7");
  EXPECT_TRUE(events.empty());
}

// Where the file system cannot exchange two folders, settling takes two renames: when the
// second fails the old bundle is moved back, and when even that fails its folder is kept.
TEST_F(Staging, SettlingByRenames) {
  // The order of the cases matters. The first ends with 0.9.6 back in place, the second puts it
  // back by hand, and only the third replaces it with 0.9.7.
  struct Case {
    std::string name;
    int fail;  // 0: no rename fails; 1: the new bundle's; 2: that one and the move back
    std::string error;  // the start of the text; "" for none
    std::string installed;
  } cases[] = {
      {"the final rename fails", 1, "could not install the update: rename ", "0.9.6"},
      {"the move back fails too", 2, "could not install the update: rename ", ""},
      {"the renames work", 0, "", "0.9.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    ASSERT_TRUE(updates->StageUpdate(ReleaseOf("good")));
    auto trial = StartTrial(bundle, "0.9.7", Setup());
    ASSERT_TRUE(trial.ok()) << trial.error().text();
    // EINVAL is what the kernel answers when a file system does not support the exchange, so
    // settling falls back to two renames. The hooks are set after StartTrial, so staging and the
    // start of the trial use the real calls.
    exchange_hook = [](const std::string&, const std::string&) {
      errno = EINVAL;
      return -1;
    };
    rename_hook = [&](const std::string& from, const std::string& to) {
      // Two renames can have the bundle's place as their target: the new bundle moving in, which
      // comes from the trial, and the old one moving back. With fail 1 only the first is refused,
      // with fail 2 both. Moving the old bundle away has another target and always goes through.
      if (to == bundle && (c.fail == 2 || (c.fail == 1 && from == trial->bundle))) {
        errno = EACCES;
        return -1;
      }
      return ::rename(from.c_str(), to.c_str());
    };
    Status st = SettleTrial(trial->bundle, bundle, Setup());
    // Both hooks are cleared before this round ends, because rename_hook refers to its case and
    // trial. It also lets DropTrial below work with the real calls.
    rename_hook = nullptr;
    exchange_hook = nullptr;
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
      EXPECT_TRUE(st.error().text().ends_with(": Permission denied")) << st.error().text();
      // A failed settling leaves the trial's folder to its caller. Dropping it here means that
      // what Leftovers still finds comes from the old bundle alone.
      DropTrial(*trial);
    }
    auto left = Leftovers();
    if (!c.installed.empty()) {
      EXPECT_EQ(signer::AppInfo(bundle)->version, c.installed);
      EXPECT_EQ(left, std::vector<std::string>{});
      if (c.installed == "0.9.6") {
        // The version alone could come from a half-restored bundle, so the old program's contents
        // are compared as well.
        EXPECT_EQ(ReadAll(bundle + "/bin/orvy"), "#!/bin/sh\necho old\n");
      }
      continue;
    }
    // The only copy of the old app: kept for the user to find, and put back here.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".Orvy-old-"));
    auto kept = signer::AppInfo(root + "/" + left[0] + "/Orvy");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->version, "0.9.6");
    // Gives the next case an installed bundle again. The remove that follows takes only an empty
    // folder and throws otherwise, so it also shows that nothing else lay beside the old bundle.
    fs::rename(root + "/" + left[0] + "/Orvy", bundle);
    fs::remove(root + "/" + left[0]);
  }
}

// What ended runs left is removed below the folder held open and only as it was checked: in
// a temporary folder others may write, a folder of the user's own put in a leftover's place
// between its check and its removal stays whole, and a link inside a leftover goes alone.
TEST(UpdatePieces, LeftoversAreRemovedOnlyAsChecked) {
  std::string pattern = fs::temp_directory_path().string() + "/orvy-leftovers-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const pid_t dead = EndedPid();
  ASSERT_GT(dead, 0);
  // One leftover is swapped for another folder during the sweep, the other is left as it was. Both
  // names carry the ended process's id, so both pass the check by name.
  const std::string swapped = Sprintf("orvy-update-%d-aaaaaa", dead), plain = Sprintf("orvy-dmg-%d-bbbbbb", dead);
  fs::create_directories(dir + "/" + swapped);
  fs::create_directories(dir + "/" + plain + "/Orvy/lib");
  fs::create_directories(dir + "/work");
  std::ofstream(dir + "/work/keep") << "the user's own";
  fs::create_directories(dir + "/outside");
  std::ofstream(dir + "/outside/file") << "not ours to remove";
  // A link deep inside the leftover that leads out of it. A removal that followed links would
  // empty the outside folder.
  fs::create_directory_symlink(dir + "/outside", dir + "/" + plain + "/Orvy/lib/elsewhere");

  std::vector<std::string> seen;
  // The callback runs for each leftover between its check and its removal. For the first name it
  // moves the checked folder away and puts the user's folder there under the same name, so a
  // removal that trusted the name would delete work/keep.
  RemoveLeftovers(dir, {kDownloadPrefix, kImagePrefix}, [&](const std::string& name) {
    seen.push_back(name);
    if (name != swapped) return;
    fs::rename(dir + "/" + swapped, dir + "/moved");
    fs::rename(dir + "/work", dir + "/" + swapped);
  });
  std::sort(seen.begin(), seen.end());
  // Both were found and checked, the swapped one too, so it stayed because of what now lies under
  // its name and not because it was overlooked.
  EXPECT_EQ(seen, (std::vector<std::string>{plain, swapped}));
  EXPECT_EQ(ReadAll(dir + "/" + swapped + "/keep"), "the user's own");
  EXPECT_FALSE(fs::exists(dir + "/" + plain));
  EXPECT_EQ(ReadAll(dir + "/outside/file"), "not ours to remove");
  fs::remove_all(dir);
}

// Only what follows the last dot of the last path part counts, and its case is kept. Eight
// characters pass and nine give "". The dot in "h.x" belongs to the host. A query is not cut off,
// so in "a.gz?x=1" the "?" makes the ending invalid. In "a.../b" the last part has no dot.
TEST(UpdatePieces, URLExtensionKeepsOneToEightLettersOrDigits) {
  struct Case {
    std::string url, ext;
  } cases[] = {
      {"https://h/a.tar.gz", ".gz"}, {"https://h/a.TGZ", ".TGZ"},     {"https://h/a", ""},
      {"https://h.x/a", ""},         {"https://h/a.", ""},            {"https://h/a.123456789", ""},
      {"https://h/a.12345678", ".12345678"}, {"https://h/a.g z", ""}, {"https://h/a.gz?x=1", ""},
      {"https://h/a.$(x)", ""},      {"https://h/a.../b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLExtension(c.url), c.ext) << c.url;
}

// The test program does not lie in an app bundle, so no path can be given, and the text must tell
// the user what to do instead.
TEST(UpdatePieces, BundlePathOfATestBinaryIsNoBundle) {
  auto p = BundlePath();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "not running from an app bundle \u2014 grab the new version from the download page");
}

TEST(UpdatePieces, RefreshBundleTouchesTheFolderAndTheDesktopDatabase) {
  // The second half of the test needs the real tool, so without it the whole test is skipped and
  // not failed.
  if (::access("/usr/bin/update-desktop-database", X_OK) != 0) GTEST_SKIP() << "no desktop-file-utils";
  std::string pattern = fs::temp_directory_path().string() + "/orvy-refresh-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string bundle = pattern + "/Orvy", apps = pattern + "/applications";
  fs::create_directories(bundle);
  // A year back is far enough that the check for more than a day's difference holds whatever the
  // resolution of the file times.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(bundle, old);
  // Without the applications folder only the times change.
  ASSERT_TRUE(RefreshBundle(bundle, apps).ok());
  EXPECT_GT(fs::last_write_time(bundle), old + std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(apps));
  fs::create_directories(apps);
  std::ofstream(apps + "/se.quillmoor.orvy.desktop")
      << "[Desktop Entry]\nType=Application\nName=Orvy\nExec=orvy %u\nMimeType=x-scheme-handler/orvy;\n";
  Status st = RefreshBundle(bundle, apps);
  EXPECT_TRUE(st.ok()) << st.error().text();
  // The tool gathers the MimeType lines of the desktop files into mimeinfo.cache, so this entry
  // shows that it ran on the given folder and read the file.
  EXPECT_NE(ReadAll(apps + "/mimeinfo.cache").find("x-scheme-handler/orvy=se.quillmoor.orvy.desktop"),
            std::string::npos);
  // A bundle that is not there is an error, even though a missing applications folder is not.
  EXPECT_FALSE(RefreshBundle(pattern + "/gone", apps).ok());
  fs::remove_all(pattern);
}

// The fuzz target's seeds are real archives of the shapes they are named for: the unpacker
// takes the bundles and refuses the rest.
TEST(UpdatePieces, TheArchiveSeedsAreWhatTheySay) {
  std::string pattern = fs::temp_directory_path().string() + "/orvy-seeds-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  // The script is expected to print nothing, so any output, such as a Python traceback, fails the
  // test and is shown.
  std::string out = fake::RunTool("/usr/bin/python3 " + std::string(ORVY_SOURCE_DIR) +
                                  "/tests/shell/updates/archive_seeds.py " + dir + "/seeds");
  ASSERT_EQ(out, "");
  const std::set<std::string> taken{"bundle", "bundle_gnu", "bundle_ustar", "empty", "link_inside_up",
                                    "odd_modes", "long_pax_name", "plain_tar"};
  int seen = 0;
  for (const auto& e : fs::directory_iterator(dir + "/seeds")) {
    // Two stems take off two endings: "bundle.tar.gz" becomes "bundle.tar" and then "bundle", the
    // name looked up in the set.
    const std::string name = e.path().stem().stem().string();
    SCOPED_TRACE(name);
    const std::string into = dir + "/" + name;
    fs::create_directory(into);
    Status st = ExtractArchive(e.path().string(), into);
    // Checks both directions: a seed in the set must unpack and any other must be refused. Each
    // gets a folder of its own, so one archive's files cannot affect the next.
    EXPECT_EQ(st.ok(), taken.count(name) == 1) << (st ? "taken" : st.error().text());
    ++seen;
  }
  // Without a lower bound, an empty seeds folder would pass the loop above unnoticed.
  EXPECT_GE(seen, 19);
  EXPECT_EQ(signer::AppInfo(dir + "/bundle/Orvy")->version, "0.9.7");
  fs::remove_all(dir);
}

TEST(UpdatePieces, FailedCheckIsRecognised) {
  // The inner error is a network one on purpose: its text ends up in the brackets, but the result
  // must count as a failed check.
  Error e = FailedCheck(Error("x", ErrorKind::network));
  EXPECT_EQ(e.text(), "the update didn't pass Orvy's safety check, so nothing was installed (x)");
  EXPECT_TRUE(IsFailedCheck(e));
  // The kind, not the words, marks it: a wrapped check stays one, a look-alike text is none.
  EXPECT_TRUE(IsFailedCheck(Wrap("update download failed", e)));
  EXPECT_FALSE(IsFailedCheck(Error(e.text())));
}

}  // namespace
}  // namespace orvy::shell
