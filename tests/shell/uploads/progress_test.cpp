// The progress counter on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/updates/progress.h"

namespace orvy::shell {
namespace {

struct Seen {
  int64_t done, total;
  bool operator==(const Seen&) const = default;
};

TEST(ProgressCounter, ReportsFirstThenAfterMoreThan99999999Ns) {
  struct Step {
    int64_t at_ns;
    int64_t bytes;
    bool reports;
  };
  const std::vector<Step> steps = {
      {1000, 1, true},                 // the first write always reports
      {1000 + 50'000'000, 1, false},   // 50 ms later
      {1000 + 99'999'999, 1, false},   // one nanosecond short of 100 ms
      {1000 + 100'000'000, 1, true},   // 100 ms exactly
      {1000 + 100'000'001, 1, false},
      {1000 + 200'000'001, 5, true},
  };
  int64_t now = 0;
  std::vector<Seen> seen;
  ProgressCounter c(
      10, [&](int64_t d, int64_t t) { seen.push_back({d, t}); }, [&] { return now; });
  std::vector<Seen> want;
  int64_t sum = 0;
  for (const Step& s : steps) {
    now = s.at_ns;
    sum += s.bytes;
    c.Write(std::string(static_cast<size_t>(s.bytes), 'x'));
    if (s.reports) want.push_back({sum, 10});
  }
  EXPECT_EQ(seen, want);
  c.Done();
  want.push_back({sum, 10});
  EXPECT_EQ(seen, want) << "done reports the counts once more";
}

TEST(ProgressCounter, OneBytePiecesWithin100MsReportOnceAndDoneAgain) {
  int64_t now = 5;
  int reports = 0;
  ProgressCounter c(
      1000, [&](int64_t, int64_t) { ++reports; }, [&] { return now; });
  for (int i = 0; i < 1000; ++i) {
    now += 90'000;  // 90 ms in all
    c.Write("x");
  }
  EXPECT_EQ(reports, 1);
  c.Done();
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(c.received(), 1000);
}

TEST(ProgressCounter, TheLastReportIsMarkedBeforeTheCallbackRuns) {
  // A callback that writes again (a report that itself moves bytes) must not report twice.
  int reports = 0;
  ProgressCounter* self = nullptr;
  ProgressCounter c(
      2,
      [&](int64_t, int64_t) {
        if (++reports == 1) self->Write("y");
      },
      [] { return int64_t{7}; });
  self = &c;
  c.Write("x");
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(c.received(), 2);
}

TEST(ProgressCounter, WithoutACallbackItOnlyCounts) {
  ProgressCounter c(3, nullptr);
  c.Write("abc");
  c.Add(4);
  c.Done();
  EXPECT_EQ(c.received(), 7);
  EXPECT_EQ(c.total(), 3);
}

}  // namespace
}  // namespace orvy::shell
