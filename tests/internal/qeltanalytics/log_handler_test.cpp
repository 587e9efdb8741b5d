// The structured-log adapter: planned keys at warning and above become log lines, the rest
// breadcrumbs, and the next handler gets what it wants.
#include <gtest/gtest.h>

#include "internal/qeltanalytics/harness.h"
#include "internal/qeltanalytics/log_handler.h"

namespace orvy::qeltanalytics {
namespace {

using testing::Harness;

// A next handler that keeps the messages it is handed. Handle does not check the level itself, so
// a record below min_ still lands in got when the caller skips Enabled; that lets the tests notice
// a record passed on against its wish.
class Collect final : public LogSink {
 public:
  explicit Collect(int min) : min_(min) {}
  bool Enabled(int level) const override { return level >= min_; }
  void Handle(const LogRecord& record) override { got.push_back(record.message); }
  std::shared_ptr<LogSink> WithAttrs(const Attrs&) override { return self.lock(); }
  std::shared_ptr<LogSink> WithGroup(const std::string&) override { return self.lock(); }

  std::vector<std::string> got;
  // Weak, because a shared pointer to itself would keep the object alive for good. It has to be
  // set before WithAttrs or WithGroup run, or lock() gives them null; MakeCollect sees to that.
  std::weak_ptr<Collect> self;

 private:
  int min_;
};

std::shared_ptr<Collect> MakeCollect(int min) {
  auto c = std::make_shared<Collect>(min);
  c->self = c;
  return c;
}

TEST(LogHandler, RecordsBecomeLogLinesOrBreadcrumbs) {
  struct Case {
    int level;
    const char* message;
    bool line;             // a log line is queued
    const char* crumb;     // else the breadcrumb's name
    const char* lvl;
  };
  // A level between two named ones takes the lower name: 7 is still "warn", while 12 is past error
  // and becomes "fatal". A warning whose message is not a planned key becomes a breadcrumb named
  // "(other)", so its text is not kept as the name.
  for (const Case& c : {
           Case{kLogWarn, "share.cut", true, "", "warn"},
           Case{kLogError, "share.cut", true, "", "error"},
           Case{12, "share.cut", true, "", "fatal"},
           Case{7, "share.cut", true, "", "warn"},
           Case{kLogInfo, "share.cut", false, "share.cut", "info"},
           Case{kLogWarn, "something else", false, "(other)", "warn"},
           Case{-8, "share.cut", false, "share.cut", "debug"},
       }) {
    SCOPED_TRACE(std::to_string(c.level) + " " + c.message);
    Harness h({}, true);
    h.NoSessions();
    auto next = MakeCollect(kLogInfo);
    auto handler = LogHandler(h.client, next);
    handler->Handle({c.level, c.message, {}, {{"from_kbps", 900}, {"who", "alice"}}});
    std::lock_guard lock(h.r->mu);
    ASSERT_EQ(h.r->crumbs.size(), 1u);  // a log line leaves one too
    EXPECT_EQ(h.r->crumbs[0].lvl, c.lvl);
    if (c.line) {
      ASSERT_EQ(h.r->q.size(), 1u);
      const Json& m = h.r->q[0]->m;
      EXPECT_EQ(m["lvl"], c.lvl);
      EXPECT_EQ(h.service.OpenValue(m["x"], "log", "log", "share.cut"), Json({{"from_kbps", 900}}));
      // "who" is not planned for share.cut, so its value stays out of x and is counted here.
      EXPECT_EQ(m["pd"], 1);
    } else {
      EXPECT_TRUE(h.r->q.empty());
      EXPECT_EQ(h.r->crumbs[0].n, c.crumb);
    }
    // The next handler starts at info, so the -8 record is the one row it does not get.
    EXPECT_EQ(next->got.size(), c.level >= kLogInfo ? 1u : 0u);
  }
}

TEST(LogHandler, TheNextHandlerDecidesBelowWarning) {
  Harness h;
  auto client = Start(Config{}, Seams{});  // off: records still pass on
  auto quiet = MakeCollect(kLogError);
  auto handler = LogHandler(client, quiet);
  // A warning is enabled even though quiet starts at error; below warning the answer is quiet's
  // own. Handle still asks quiet, which is why the "x" warning does not reach it.
  EXPECT_TRUE(handler->Enabled(kLogWarn));
  EXPECT_FALSE(handler->Enabled(kLogInfo));
  handler->Handle({kLogWarn, "x", {}, {}});
  EXPECT_TRUE(quiet->got.empty());
  auto chatty = MakeCollect(kLogDebug);
  LogHandler(client, chatty)->Handle({kLogDebug, "x", {}, {}});
  EXPECT_EQ(chatty->got.size(), 1u);
}

TEST(LogHandler, AttributesAndGroups) {
  Harness h({}, true);
  h.NoSessions();
  auto handler = LogHandler(h.client, MakeCollect(kLogInfo));
  auto with = handler->WithAttrs({{"from_kbps", 1}, {"limit", "uplink"}});
  with->Handle({kLogWarn, "share.cut", {}, {{"from_kbps", 900}}});
  with->WithGroup("g")->Handle({kLogWarn, "share.cut", {}, {{"from_kbps", 900}, {"other", 2}}});
  std::lock_guard lock(h.r->mu);
  ASSERT_EQ(h.r->q.size(), 2u);
  // The handler's attributes come after the record's, so they win.
  EXPECT_EQ(h.service.OpenValue(h.r->q[0]->m["x"], "log", "log", "share.cut"),
            Json({{"from_kbps", 1}, {"limit", "uplink"}}));
  // Inside a group even planned names are dropped, those set before WithGroup included. The four
  // attributes carry three different names, from_kbps twice, which fits the 3 in pd.
  EXPECT_EQ(h.r->q[1]->m["x"], "");
  EXPECT_EQ(h.r->q[1]->m["pd"], 3);
}

}  // namespace
}  // namespace orvy::qeltanalytics
