// Usage sessions: their start and end items, the day, week and month counters kept in
// "state.json", and the open session kept in "session.json" so that the next run can tell
// a run that never closed it.
#include <cstdio>

#include "common/text.h"
#include "internal/qeltanalytics/consent.h"
#include "internal/qeltanalytics/deliver.h"

namespace orvy::qeltanalytics {

namespace {

using namespace std::chrono;

std::string DateText(const year_month_day& d) {
  return Sprintf("%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// Only the exact form "YYYY-MM-DD" of a real date; anything else is no date.
std::optional<sys_days> ParseDay(std::string_view text) {
  // The form is checked by hand before any arithmetic, so signs and spaces are refused and num
  // below meets nothing but digits.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  // The digits may still name a day that does not exist: "2026-02-30" gets this far and is turned
  // away by ok().
  year_month_day d{year(num(0, 4)), month(unsigned(num(5, 2))), day(unsigned(num(8, 2)))};
  if (!d.ok()) return std::nullopt;
  return sys_days(d);
}

}  // namespace

std::string DayOf(Time t) { return DateText(year_month_day(floor<days>(t))); }

std::string MondayOf(Time t) {
  sys_days d = floor<days>(t);
  // The difference of two weekdays is taken modulo 7, so it is 0 to 6 and never points forward:
  // Sunday 2026-12-20 goes back six days to 2026-12-14.
  return DateText(year_month_day(d - (weekday(d) - Monday)));
}

std::string MonthOf(Time t) {
  year_month_day d(floor<days>(t));
  return Sprintf("%04d-%02u", int(d.year()), unsigned(d.month()));
}

std::string_view LengthLabel(nanoseconds length) {
  // Upper bounds are exclusive, so exactly 60s is "1-5m"; a negative length, after the clock was
  // set back, lands here.
  if (length < 10s) return "<10s";
  if (length < 60s) return "10-60s";
  if (length < 300s) return "1-5m";
  if (length < 1800s) return "5-30m";
  if (length < 7200s) return "30m-2h";
  return "2h+";
}

std::string_view SinceLabel(double days) {
  if (days < 2) return "1d";
  if (days < 8) return "2-7d";
  if (days < 31) return "8-30d";
  return "31d+";
}

void StartSession(Record& r, Time t) {
  if (!r.consent.usage || !r.plan.On("sessions")) return;
  Json m = {{"k", "session"}, {"s", "start"}};
  if (r.cfg.kind != kServer) {
    State& st = r.st;
    std::string day = DayOf(t), week = MondayOf(t), month = MonthOf(t);
    // These test for a different period, not a later one, so a clock set back also counts as a new
    // day, week or month.
    bool d = day != st.day, w = week != st.week, mo = month != st.month;
    m["f"] = {{"d", d}, {"w", w}, {"m", mo}};
    m["new"] = st.day.empty();
    m["dx"] = r.consent.diagnostics;
    // Must run before st.day is overwritten below. The gap runs from midnight UTC of the last
    // counted day, so a session at 10:00 on the next day gives about 1.4 and the label "1d".
    if (std::optional<sys_days> last = ParseDay(st.day); last && d) {
      m["since"] = SinceLabel(duration<double, std::ratio<86400>>(t - *last).count());
    }
    // Set once and then kept. On a first run st.week is empty too, so w is true and "cw" names the
    // current week.
    if (st.first.empty()) st.first = week;
    if (w) m["cw"] = st.first;
    st.day = day;
    st.week = week;
    st.month = month;
    WriteState(r.cfg.dir, "state.json", st);
  }
  r.sess = t;
  r.errored = false;
  State open;
  open.start = duration_cast<seconds>(t.time_since_epoch()).count();
  open.rel = r.cfg.release;
  open.env = std::string(EnvName(r.key.env));
  WriteState(r.cfg.dir, "session.json", open);
  Enqueue(r, std::move(m), t, false);
}

// Clearing r.sess makes a second call queue nothing, while the file is removed whether or not a
// session was open.
void EndSession(Record& r, Time t) {
  if (r.sess != Time{}) {
    Json m = {{"k", "session"}, {"s", "end"}, {"d", LengthLabel(t - r.sess)}, {"e", r.errored}};
    Enqueue(r, std::move(m), t, false);
  }
  if (!r.cfg.dir.empty()) std::remove((r.cfg.dir + "/session.json").c_str());
  r.sess = {};
}

void StartUsage(Record& r) {
  if (!r.cfg.dir.empty()) {
    std::string path = r.cfg.dir + "/session.json";
    // A file still here means that the last run did not reach EndSession. It has to be read before
    // StartSession below writes a new one, and its item carries the old session's start time.
    if (std::optional<State> open = ReadState(path)) {
      Json m = {{"k", "session"}, {"s", r.crashed ? "crash" : "abnormal"}, {"rel", open->rel}, {"env", open->env}};
      Enqueue(r, std::move(m), Time(seconds(open->start)), false);
    }
    std::remove(path.c_str());
  }
  if (r.cfg.kind != kServer && !r.st.rel.empty() && !r.cfg.release.empty() && r.st.rel != r.cfg.release) {
    EventItem(r, "app_updated", {{"from", r.st.rel}, {"to", r.cfg.release}}, r.Now());
  }
  // Set after the comparison above and before StartSession, whose write of "state.json" carries
  // the new name to disk.
  r.st.rel = r.cfg.release;
  if (r.idle == Time{}) StartSession(r, r.Now());
}

}  // namespace orvy::qeltanalytics
