// The user's choice on disk and its effects, and the usage sessions, on the test's clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "harness.h"
#include "internal/qeltanalytics/consent.h"

namespace orvy::qeltanalytics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::Harness;

// Midnight UTC of the day plus an offset. The offset may reach past the day: At(day, 24h) is the
// next midnight, which the roll-over test relies on.
Time At(year_month_day day, seconds within = 0s) { return Time(sys_days(day)) + within; }

// Replaces what the file held, and closes it before the next statement runs.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so check that it exists where the
// difference matters.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Permission bits without the file type. A missing file gives 0 and so fails a comparison with
// 0600 or 0700.
unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

// A missing folder gives an empty set and no exception, thanks to the error code.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Works on a record without a running client, so time moves only when a test moves it. Make builds
// the record, Begin puts its consent into force, and StoreConsent, MarkActive and the harness's
// Tick then act on it. Results are read from the queue and the posts through Kind, from the files
// through Read and Names, and from armed_ and disarmed_, which stand in for the crash capture.
class Consents : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs a string of our own, which
    // then holds the path.
    std::string pattern = ::testing::TempDir() + "qelt-consent-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only named here and not created, so that a test can tell whether the code under test made
    // it. Tests that plant files create it themselves.
    dir_ = root_ + "/analytics";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A record built on the test's clock at `now`, the capture replaced by a recorder; not
  // yet granted its consent (Start's step).
  std::unique_ptr<Harness> Make(std::optional<Consent> consent, Time now) {
    auto h = std::make_unique<Harness>([&](Config& c) {
      c.dir = dir_;
      c.consent = consent;
    });
    // Must be set before Begin, since a session opened there takes its start from this clock.
    h->now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // Recording the call in place of arming keeps the test process's own crash handling untouched.
    // The recorder points into the fixture, so the harness must be dropped before it.
    h->r->arm = [this](const std::string& path) -> Result<void> {
      armed_.push_back(path);
      return Ok();
    };
    h->r->disarm = [this] { ++disarmed_; };
    return h;
  }
  // Granted is told that the consent before was empty, so each switch now in force counts as newly
  // given. It is called with the record's lock held.
  void Begin(Harness& h) {
    std::lock_guard lock(h.r->mu);
    Granted(*h.r, Consent{}, h.r->consent);
  }
  // The items of a kind, posted by the tick's flushes or still queued, in order.
  std::vector<Json> Kind(Harness& h, std::string_view k) {
    // Ticks may flush part of the queue, so looking at the queue alone would miss items. Posts
    // come first because they left the queue earlier, which keeps the order of events.
    std::vector<Json> all;
    for (const Json& post : h.http->Posts()) {
      for (Json m : post["items"]) {
        // Dropped so that a posted item compares equal to the same item while still queued.
        m.erase("ago");
        all.push_back(std::move(m));
      }
    }
    for (const Json& m : h.Queued()) all.push_back(m);
    std::vector<Json> out;
    for (const Json& m : all) {
      if (m["k"] == k) out.push_back(m);
    }
    return out;
  }
  // Gives nothing when the file is missing, malformed or refused.
  std::optional<State> Read(const std::string& name) { return ReadState(dir_ + "/" + name); }

  std::string root_, dir_;
  std::vector<std::string> armed_;
  int disarmed_ = 0;
};

// Weeks begin on Monday and are named by that day's date. Friday 2027-01-01 therefore belongs to
// the week of 2026-12-28 while its month is already 2027-01.
TEST(Dates, DayWeekAndMonthInUtc) {
  struct Case {
    Time t;
    const char *day, *monday, *month;
  };
  const Case cases[] = {
      {At(2027y / 1 / 15, 8h), "2027-01-15", "2027-01-11", "2027-01"},       // a Friday
      {At(2027y / 1 / 18), "2027-01-18", "2027-01-18", "2027-01"},           // a Monday's first instant
      {At(2027y / 1 / 17, 86399s), "2027-01-17", "2027-01-11", "2027-01"},   // a Sunday's last second
      {At(2027y / 1 / 1, 1h), "2027-01-01", "2026-12-28", "2027-01"},        // the week began last year
      {At(2028y / 2 / 29, 12h), "2028-02-29", "2028-02-28", "2028-02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayOf(c.t), c.day);
    EXPECT_EQ(MondayOf(c.t), c.monday) << c.day;
    EXPECT_EQ(MonthOf(c.t), c.month);
  }
}

// Each bound belongs to the longer label: 9.999 seconds is "<10s" and 10 seconds is "10-60s".
TEST(Dates, LengthAndSinceBounds) {
  const std::pair<nanoseconds, const char*> lengths[] = {
      {0s, "<10s"},           {9999ms, "<10s"},        {10s, "10-60s"},  {59s, "10-60s"},
      {60s, "1-5m"},          {299s, "1-5m"},          {300s, "5-30m"},  {1799s, "5-30m"},
      {1800s, "30m-2h"},      {7199999ms, "30m-2h"},   {7200s, "2h+"},   {72h, "2h+"},
  };
  for (const auto& [length, label] : lengths) EXPECT_EQ(LengthLabel(length), label) << length.count();
  // Days may be fractions and are not rounded up: 1.999 is still "1d", and so is anything shorter
  // than a day, as 0.5 shows.
  const std::pair<double, const char*> days[] = {
      {0.5, "1d"}, {1.999, "1d"}, {2, "2-7d"}, {7.99, "2-7d"}, {8, "8-30d"}, {30.9, "8-30d"}, {31, "31d+"}, {400, "31d+"},
  };
  for (const auto& [d, label] : days) EXPECT_EQ(SinceLabel(d), label) << d;
}

// Going from no consent to no consent must leave no trace, not even an empty folder.
TEST_F(Consents, FirstStartWithNoFilesStoresAndSendsNothing) {
  auto h = Make(std::nullopt, At(2027y / 1 / 15, 8h));
  Begin(*h);
  EXPECT_FALSE(h->r->decided);
  EXPECT_EQ(h->r->consent, Consent{});
  EXPECT_TRUE(h->Queued().empty());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(armed_.empty());
  EXPECT_EQ(disarmed_, 0);
}

// The first choice creates the folder and the state file, and because usage goes from off to on it
// also opens a session at once.
TEST_F(Consents, ChoiceIsStoredWholeWithPrivateModes) {
  auto h = Make(std::nullopt, At(2027y / 1 / 15, 8h));
  Begin(*h);
  StoreConsent(*h->r, {true, false});
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_ + "/state.json"), 0600u);
  EXPECT_EQ(Mode(dir_ + "/session.json"), 0600u);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"session.json", "state.json"}));  // no temp file left
  Json doc = Json::parse(Slurp(dir_ + "/state.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The file has one key for each field of State, so a new field changes this number.
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_EQ(doc["Chosen"], true);
  EXPECT_EQ(doc["Usage"], true);
  EXPECT_EQ(doc["Diagnostics"], false);
  EXPECT_EQ(doc["Version"], 2);
  EXPECT_EQ(doc["Day"], "2027-01-15");
  // The first use is kept as the Monday of its week, not as the day: Friday the 15th is stored as
  // the 11th.
  EXPECT_EQ(doc["First"], "2027-01-11");
  EXPECT_EQ(doc["Rel"], "0.9.6");
  Json open = Json::parse(Slurp(dir_ + "/session.json"));
  // The test's start time, 2027-01-15 08:00 UTC, in whole seconds.
  EXPECT_EQ(open["Start"], 1'800'000'000);
  EXPECT_EQ(open["Rel"], "0.9.6");
  EXPECT_EQ(open["Env"], std::string(EnvName(h->r->key.env)));
  // The session file has the same form as the state file, so it carries the choice's keys too, at
  // their defaults.
  EXPECT_EQ(open["Chosen"], false);
  EXPECT_EQ(h->client, nullptr);
  auto [consent, decided] = std::pair{h->r->consent, h->r->decided};
  EXPECT_EQ(consent, (Consent{true, false}));
  EXPECT_TRUE(decided);
  EXPECT_TRUE(armed_.empty());  // diagnostics stayed off
}

// Each withdrawal deletes exactly its own files.
TEST_F(Consents, WithdrawingDeletesExactlyItsFiles) {
  struct Case {
    const char* name;
    Consent to;
    // The full list of names expected afterwards, so a file deleted by mistake shows as clearly as
    // one left behind.
    std::set<std::string> left;
    bool disarm;
  };
  // Only crash.txt and "crash-" followed by digits and ".json" belong to diagnostics. crash.json,
  // crashes.json and crash-x.json look alike and must survive, as must a file of another name.
  const std::set<std::string> all = {"crash.txt", "crash-17.json", "crash.json", "crashes.json", "crash-x.json",
                                     "session.json", "state.json", "other.txt"};
  // state.json stays in each case because it holds the choice itself, including a refusal.
  // Withdrawing usage takes session.json, and withdrawing diagnostics takes the crash files and
  // disarms the capture.
  const Case cases[] = {
      {"diagnostics off", {true, false},
       {"crash.json", "crashes.json", "crash-x.json", "session.json", "state.json", "other.txt"}, true},
      {"usage off", {false, true},
       {"crash.txt", "crash-17.json", "crash.json", "crashes.json", "crash-x.json", "state.json", "other.txt"}, false},
      {"both off", {false, false}, {"crash.json", "crashes.json", "crash-x.json", "state.json", "other.txt"}, true},
      {"no change", {true, true}, all, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto h = Make(Consent{true, true}, At(2027y / 1 / 15, 8h));
    Begin(*h);  // arms, opens a session, writes both records
    // Fills in only the missing names, so the real state and session files written by Begin are
    // not overwritten. The crash files come after Begin, so it cannot read or queue them.
    for (const std::string& name : all) {
      if (!fs::exists(dir_ + "/" + name)) Put(dir_ + "/" + name, "x");
    }
    {
      std::lock_guard lock(h->r->mu);
      AddCrumb(*h->r, "event", "app_opened", "");
    }
    // Counts only what the next call does, not what earlier cases or Begin did.
    disarmed_ = 0;
    // Called after the block above has released the lock, as elsewhere in these tests.
    StoreConsent(*h->r, c.to);
    EXPECT_EQ(Names(dir_), c.left);
    EXPECT_EQ(disarmed_, c.disarm ? 1 : 0);
    std::lock_guard lock(h->r->mu);
    // The crumbs go with diagnostics and the open session goes with usage; a zero time means that
    // no session runs.
    EXPECT_EQ(h->r->crumbs.empty(), !c.to.diagnostics);
    EXPECT_EQ(h->r->sess == Time{}, !c.to.usage);
    // What remains queued must still be covered by the consent left; items of a withdrawn switch
    // have to be taken out at once.
    for (const EntryPtr& e : h->r->q) EXPECT_FALSE(Gone(*h->r, *e)) << e->m.dump();
  }
}

// Withdrawing usage must also erase the traces of use in the state file: the days, the first week
// and the release go, and the choice, its version and the diagnostics switch stay.
TEST_F(Consents, WithdrawnUsageKeepsTheChoiceAlone) {
  auto h = Make(std::nullopt, At(2027y / 1 / 15, 8h));
  Begin(*h);
  StoreConsent(*h->r, {true, true});
  StoreConsent(*h->r, {false, true});
  std::optional<State> st = Read("state.json");
  ASSERT_TRUE(st);
  // Starts from the defaults, so the comparison also proves that the fields not set here were
  // cleared.
  State want;
  want.chosen = true;
  want.diagnostics = true;
  want.version = 2;
  EXPECT_EQ(*st, want);
  EXPECT_EQ(Mode(dir_ + "/state.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ + "/session.json"));
  std::lock_guard lock(h->r->mu);
  EXPECT_TRUE(h->r->q.empty());  // the start item went with the consent, and no end item came
  EXPECT_EQ(h->r->sess, Time{});
}

// A choice made under version 1 does not count under version 2. Begin then deletes the session and
// crash files and blanks the usage fields, as a withdrawal would.
TEST_F(Consents, AnOutdatedChoiceCountsAsWithdrawnButIsKept) {
  fs::create_directories(dir_);
  State old;
  old.chosen = old.usage = old.diagnostics = true;
  old.version = 1;  // the plan is at 2
  old.day = "2027-01-14";
  old.rel = "0.9.5";
  ASSERT_TRUE(WriteState(dir_, "state.json", old));
  State open;
  open.start = 1'799'990'000;
  ASSERT_TRUE(WriteState(dir_, "session.json", open));
  Put(dir_ + "/crash.txt", "fatal signal 11 (SIGSEGV) at 0x0\n");
  Put(dir_ + "/crash-5.json", "{}");
  auto h = Make(std::nullopt, At(2027y / 1 / 15, 8h));
  EXPECT_FALSE(h->r->decided);
  Begin(*h);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"state.json"});
  // The switches and the old version stay as they were, so a later start can still tell an
  // outdated choice from none at all.
  State kept = old;
  kept.day.clear();
  kept.rel.clear();
  EXPECT_EQ(Read("state.json"), kept);
  // Neither the open session nor the crash text is reported, since no consent covers them now.
  EXPECT_TRUE(h->Queued().empty());
}

// A session that runs past midnight UTC is ended there and a new one begun, so that each day of
// use has its own start item. The Friday and the Sunday differ only in whether the next day opens
// a new week.
TEST_F(Consents, MidnightRollsTheSession) {
  struct Case {
    year_month_day day;
    bool monday_next;
  };
  for (const Case& c : {Case{2027y / 1 / 15, false}, Case{2027y / 1 / 17, true}}) {
    SCOPED_TRACE(DayOf(At(c.day)));
    // Each case must be a first start, or "new" and the first-of-period flags would be false.
    fs::remove_all(dir_);
    auto h = Make(std::nullopt, At(c.day, 23h + 59min));
    Begin(*h);
    StoreConsent(*h->r, {true, false});
    std::vector<Json> s = Kind(*h, "session");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["s"], "start");
    EXPECT_EQ(s[0]["new"], true);
    // The first start is the first of its day, week and month, and has no "since" because there is
    // no earlier day to count from.
    EXPECT_EQ(s[0]["f"], Json({{"d", true}, {"w", true}, {"m", true}}));
    EXPECT_FALSE(s[0].contains("since"));
    EXPECT_EQ(s[0]["cw"], MondayOf(At(c.day)));
    EXPECT_EQ(s[0]["dx"], false);

    // The session began at 23:59:00, so this tick falls on 23:59:59 and must not roll it yet.
    h->Advance(59s);
    h->Tick();
    EXPECT_EQ(Kind(*h, "session").size(), 1u);
    // Exactly midnight already belongs to the new day. The old session lasted 60 seconds, which is
    // the lower bound of "1-5m".
    h->Advance(1s);
    h->Tick();
    s = Kind(*h, "session");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], Json({{"k", "session"}, {"s", "end"}, {"d", "1-5m"}, {"e", false}}));
    EXPECT_EQ(s[2]["new"], false);
    EXPECT_EQ(s[2]["f"]["d"], true);
    // Saturday is still in Friday's week, while the Monday after the Sunday opens a new one; "cw"
    // is sent only with a week's first session.
    EXPECT_EQ(s[2]["f"]["w"], c.monday_next);
    EXPECT_EQ(s[2]["since"], "1d");
    EXPECT_EQ(s[2].contains("cw"), c.monday_next);
    std::lock_guard lock(h->r->mu);
    // The new session starts at midnight itself, in memory and in the file.
    EXPECT_EQ(h->r->sess, At(c.day, 24h));
    EXPECT_EQ(Read("session.json")->start, duration_cast<seconds>(At(c.day, 24h).time_since_epoch()).count());
  }
}

// The stored day is the 5th and the clock stands at 01:00 on the 13th, so 8 days and an hour have
// passed since that day's midnight and the label is "8-30d". Counting from a later hour of the 5th
// could give less than 8 days and "2-7d".
TEST_F(Consents, SinceCountsFromTheLastDaysMidnight) {
  fs::create_directories(dir_);
  State st;
  st.chosen = st.usage = true;
  st.version = 2;
  st.day = "2027-01-05";
  st.week = "2027-01-04";
  st.month = "2027-01";
  st.first = "2026-12-28";
  st.rel = "0.9.6";
  ASSERT_TRUE(WriteState(dir_, "state.json", st));
  auto h = Make(std::nullopt, At(2027y / 1 / 13, 1h));  // 8 days and an hour after that midnight
  Begin(*h);
  std::vector<Json> s = Kind(*h, "session");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["since"], "8-30d");
  EXPECT_EQ(s[0]["new"], false);
  // The week of the 13th begins on the 11th and not on the stored 4th, so it is new; the month is
  // the stored one, so it is not.
  EXPECT_EQ(s[0]["f"], Json({{"d", true}, {"w", true}, {"m", false}}));
  // Taken from the stored first week, not from the current one.
  EXPECT_EQ(s[0]["cw"], "2026-12-28");
  EXPECT_TRUE(Kind(*h, "event").empty());  // the same release
}

// Thirty minutes after the app goes idle the session ends, and its length is counted up to the
// idle mark, not to the tick that notices it.
TEST_F(Consents, IdleMarkEndsTheSessionAtTheMark) {
  auto h = Make(Consent{true, false}, At(2027y / 1 / 15, 8h));
  Begin(*h);
  h->Advance(10min);
  MarkActive(*h->r, false);
  Time mark = h->Now();
  h->Advance(5min);
  // A repeated mark must not push the end back, or the half hour would begin again at 8:15.
  MarkActive(*h->r, false);  // the earliest mark wins
  EXPECT_EQ(h->r->idle, mark);
  // Time has to pass in steps of a second: one big jump would be taken for sleep and end the
  // session by another rule.
  while (h->Now() < mark + 1799s) {  // the tick of every second up to 29:59 after the mark
    h->Advance(1s);
    h->Tick();
  }
  EXPECT_EQ(Kind(*h, "session").size(), 1u);
  // Now 1800 seconds after the mark, the first moment at which the session may end.
  h->Advance(1s);
  h->Tick();
  std::vector<Json> s = Kind(*h, "session");
  ASSERT_EQ(s.size(), 2u);
  // Counted up to this tick, the length would be 40 minutes and the label "30m-2h".
  EXPECT_EQ(s[1]["d"], "5-30m");  // 10 minutes: ended at the mark
  EXPECT_FALSE(fs::exists(dir_ + "/session.json"));
  // Activity clears the mark and, as no session runs any more, opens a new one.
  MarkActive(*h->r, true);
  EXPECT_EQ(h->r->idle, Time{});
  EXPECT_EQ(Kind(*h, "session").size(), 3u);
  MarkActive(*h->r, true);  // a session runs: none more
  EXPECT_EQ(Kind(*h, "session").size(), 3u);
}

// After a long gap between ticks the app cannot have been in use all that time, so the session is
// closed at the last tick before the gap and not rolled over at each midnight.
TEST_F(Consents, ALateTickEndsTheSessionAtTheLastOne) {
  auto h = Make(Consent{true, false}, At(2027y / 1 / 15, 22h));
  Begin(*h);
  h->Advance(1s);
  h->Tick();
  Time last = h->Now();
  h->Advance(72h);  // asleep over three midnights
  h->Tick();
  std::vector<Json> s = Kind(*h, "session");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["s"], "end");
  // From 22:00:00 to the last tick at 22:00:01 is one second, although 72 hours have gone by.
  EXPECT_EQ(s[1]["d"], "<10s");
  EXPECT_EQ(h->r->idle, last);
  // Ticks alone do not bring the session back; only MarkActive does.
  h->Advance(1s);
  h->Tick();
  EXPECT_EQ(Kind(*h, "session").size(), 2u);
  MarkActive(*h->r, true);
  s = Kind(*h, "session");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2]["s"], "start");
}

// The event needs a stored release that differs from the running 0.9.6. An empty one means that no
// earlier release is known, so there is nothing to report a change from.
TEST_F(Consents, ReleaseChangeIsOneEvent) {
  struct Case {
    const char* stored;
    bool event;
  };
  for (const Case& c : {Case{"0.9.5", true}, Case{"0.9.6", false}, Case{"", false}}) {
    SCOPED_TRACE(c.stored);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    State st;
    st.chosen = st.usage = true;
    st.version = 2;
    st.rel = c.stored;
    ASSERT_TRUE(WriteState(dir_, "state.json", st));
    auto h = Make(std::nullopt, At(2027y / 1 / 15, 8h));
    Begin(*h);
    std::vector<Json> events = Kind(*h, "event");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(events[0]["n"], "app_updated");
      EXPECT_EQ(events[0]["p"], Json({{"from", "0.9.5"}, {"to", "0.9.6"}}));
    }
    EXPECT_EQ(Read("state.json")->rel, "0.9.6");  // stored with the session's write
  }
}

// A session file found at the start shows that the run before did not end its session. Text in
// crash.txt makes that a crash; a blank file makes it "abnormal", with no crash item. The earlier
// run is reported first, then the update, then the new session.
TEST_F(Consents, ARunLeftOpenIsReportedAsCrashOrAbnormal) {
  for (bool crashed : {true, false}) {
    SCOPED_TRACE(crashed ? "crash" : "abnormal");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    State st;
    st.chosen = st.usage = st.diagnostics = true;
    st.version = 2;
    st.rel = "0.9.5";
    ASSERT_TRUE(WriteState(dir_, "state.json", st));
    State open;
    open.start = 1'799'990'000;
    // The earlier run's release and environment differ from the present ones, so the checks below
    // can tell whose values the items carry.
    open.rel = "0.9.5";
    open.env = "staging";
    ASSERT_TRUE(WriteState(dir_, "session.json", open));
    if (crashed) {
      Put(dir_ + "/crash.txt", "fatal signal 11 (SIGSEGV) at 0x0\nthread 1 [running]:\n_ZN4orvy5shell3App3RunEv\n\t/usr/bin/orvy +0x1a2b3\n\n");
    } else {
      Put(dir_ + "/crash.txt", " \n");  // the capture's empty file of a run that was killed
    }
    armed_.clear();
    auto h = Make(std::nullopt, At(2027y / 1 / 15, 8h));
    Begin(*h);
    std::vector<Json> q = h->Queued();
    // With a crash the queue holds crash, session end, update and start; without one it lacks the
    // first.
    ASSERT_EQ(q.size(), crashed ? 4u : 3u);
    size_t i = 0;
    if (crashed) {
      EXPECT_EQ(q[i]["k"], "crash");
      EXPECT_EQ(q[i]["mech"], "fatal");
      EXPECT_EQ(q[i]["handled"], false);
      EXPECT_EQ(q[i]["rel"], "0.9.5");
      EXPECT_EQ(q[i]["env"], "staging");
      ++i;
    }
    EXPECT_EQ(q[i++], Json({{"k", "session"}, {"s", crashed ? "crash" : "abnormal"}, {"rel", "0.9.5"}, {"env", "staging"}}));
    EXPECT_EQ(q[i++]["n"], "app_updated");
    EXPECT_EQ(q[i++]["s"], "start");
    {
      std::lock_guard lock(h->r->mu);
      // The closing item is dated by the start stored in session.json, not by the present clock.
      EXPECT_EQ(h->r->q[crashed ? 1 : 0]->at, Time(seconds(open.start)));
    }
    // The capture is armed again on the same path for the new run.
    EXPECT_EQ(armed_, std::vector<std::string>{dir_ + "/crash.txt"});
    std::vector<std::string> files;
    // The hyphen leaves out crash.txt and finds only the numbered reports.
    for (const std::string& name : Names(dir_)) {
      if (name.starts_with("crash-")) files.push_back(name);
    }
    ASSERT_EQ(files.size(), crashed ? 1u : 0u);
    if (crashed) {
      EXPECT_EQ(Mode(dir_ + "/" + files[0]), 0600u);
      // The report is stored as its own file with the same content as the queued item, and the
      // entry keeps the file's path.
      EXPECT_EQ(Json::parse(Slurp(dir_ + "/" + files[0])), q[0]);
      std::lock_guard lock(h->r->mu);
      EXPECT_EQ(h->r->q[0]->file, dir_ + "/" + files[0]);
      EXPECT_TRUE(h->r->crashed);
    }
  }
}

// Reports left by an earlier run are queued unchanged. A file counts only if its name has a number
// after "crash-" and its JSON is of kind "crash", so the log item, the broken text and the plain
// crash.json are passed over.
TEST_F(Consents, WaitingCrashFilesAreQueuedAsTheyAre) {
  fs::create_directories(dir_);
  Json item = {{"k", "crash"}, {"mech", "fatal"}, {"fp", "ab"}, {"t", "x"}};
  Put(dir_ + "/crash-1799990000000000000.json", item.dump());
  Put(dir_ + "/crash-12.json", R"({"k": "log"})");
  Put(dir_ + "/crash-13.json", "not json");
  Put(dir_ + "/crash.json", item.dump());
  auto h = Make(Consent{false, true}, At(2027y / 1 / 15, 8h));
  Begin(*h);
  std::lock_guard lock(h->r->mu);
  ASSERT_EQ(h->r->q.size(), 1u);
  EXPECT_EQ(h->r->q[0]->m, item);
  // The number in the name is the time of the crash in nanoseconds since 1970.
  EXPECT_EQ(h->r->q[0]->at, Time(nanoseconds(1'799'990'000'000'000'000)));
  EXPECT_EQ(h->r->q[0]->file, dir_ + "/crash-1799990000000000000.json");
  EXPECT_TRUE(fs::exists(dir_ + "/crash-12.json"));  // stays until diagnostics is withdrawn
}

// State files someone else could have planted or could swap are not read, and nothing is
// waited on: the same rules as the settings files.
TEST_F(Consents, StateFilesAnotherUserCouldWriteAreIgnored) {
  State stored;
  stored.chosen = stored.usage = stored.diagnostics = true;
  stored.version = 1;
  // Lies in the same folder and is written afresh for each case, as the folder is removed between
  // them.
  std::string good = dir_ + "/good.json";
  struct Case {
    const char* name;
    // Puts something at the path of state.json, and may also change the folder around it.
    std::function<void(const std::string& path)> plant;
    bool read;
  } cases[] = {
      {"our own private file", [&](const std::string& p) { fs::copy_file(good, p); }, true},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link to our own file", [&](const std::string& p) { fs::create_symlink(good, p); }, false},
      {"a file writable by others",
       [&](const std::string& p) {
         fs::copy_file(good, p);
         chmod(p.c_str(), 0666);
       },
       false},
      {"a folder writable by others",
       [&](const std::string& p) {
         fs::copy_file(good, p);
         // The file itself is private, but whoever can write to the folder could replace it.
         chmod(dir_.c_str(), 0777);
       },
       false},
      {"another user's file",
       [&](const std::string& p) {
         fs::copy_file(good, p);
         // Only root may give a file away. For other users the file stays their own and is read,
         // which is why the expected result depends on the user id.
         if (geteuid() == 0) {
           ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }
       },
       geteuid() != 0},
      {"a file over the size bound",
       [&](const std::string& p) { Put(p, Slurp(good) + std::string(70 * 1024, ' ')); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set outright because the mode of a new folder depends on the umask, and a group-writable one
    // could spoil the cases that should be read.
    chmod(dir_.c_str(), 0700);
    ASSERT_TRUE(WriteState(dir_, "good.json", stored));
    c.plant(dir_ + "/state.json");
    std::optional<State> st = Read("state.json");
    EXPECT_EQ(st.has_value(), c.read);
    if (st) {
      EXPECT_EQ(*st, stored);
    }
  }
}

// Two reasons to refuse a waiting report: its content, in a private folder, and its folder, with
// good content. The crash.txt beside it shows how far each refusal reaches.
TEST_F(Consents, PlantedOrDeeplyNestedCrashFilesAreNotSent) {
  Json item = {{"k", "crash"}, {"mech", "fatal"}, {"fp", "ab"}, {"t", "x"}};
  // Balanced, valid JSON of kind "crash", so only its depth of 100000 can be the reason to refuse
  // it. A parser that calls itself for each level could run out of stack.
  std::string nested = R"({"k":"crash","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    mode_t folder;
    std::string crash_json;
  } cases[] = {
      {"nested far too deep", 0700, nested},
      {"in a folder writable by others", 0777, item.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Put(dir_ + "/crash-12.json", c.crash_json);
    Put(dir_ + "/crash.txt", "panic: planted\n");
    chmod(dir_.c_str(), c.folder);
    auto h = Make(Consent{false, true}, At(2027y / 1 / 15, 8h));
    Begin(*h);
    std::lock_guard lock(h->r->mu);
    // In the private folder crash.txt is still turned into a report, so the queue may hold entries
    // there, but none that comes from crash-12.json. In the folder open to others nothing may be
    // queued at all.
    EXPECT_TRUE(h->r->q.empty() || c.folder == 0700);
    for (const auto& e : h->r->q) EXPECT_NE(e->file, dir_ + "/crash-12.json");
    // The flag follows crash.txt: it is believed in the private folder and ignored in the other.
    EXPECT_EQ(h->r->crashed, c.folder == 0700);
  }
}

// An empty config gives a client that is off. Its setters can be called, but the state stays both
// switches off and decided.
TEST(Consent, AnOffClientIgnoresTheChoice) {
  auto client = Start(Config{}, Seams{});
  client->SetConsent({true, true});
  client->SetActive(true);
  EXPECT_EQ(client->ConsentState(), (std::pair<Consent, bool>{Consent{}, true}));
}

}  // namespace
}  // namespace orvy::qeltanalytics

namespace orvy::qeltanalytics {
namespace {

// A crash report made from the crash file: kind "crash", mechanism "fatal", and no level (a
// level word belongs to errors and log lines).
TEST(CrashReports, FromTheCrashFileTheyCarryNoLevel) {
  // The release and environment are passed in by the caller, because the run that died may have
  // been of another release than the one making the report.
  Report rep = CrashReport("panic: boom\n\ngoroutine 1 [running]:\nmain.main()\n\t/x/main.go:3 +0x1\n",
                           Time(std::chrono::seconds(1'800'000'000)), "0.9.5", "production");
  EXPECT_EQ(rep.kind, "crash");
  EXPECT_EQ(rep.mech, "fatal");
  EXPECT_EQ(rep.lvl, "");
  EXPECT_FALSE(rep.handled);
  EXPECT_EQ(rep.rel, "0.9.5");
}

}  // namespace
}  // namespace orvy::qeltanalytics
