// The user's choice: storing it, applying a change of it, activity, and the crash files
// that diagnostics consent allows.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/json_bound.h"
#include "common/text.h"
#include "internal/qeltanalytics/consent.h"
#include "internal/qeltanalytics/crash.h"
#include "internal/qeltanalytics/deliver.h"
#include "internal/qeltanalytics/scrub.h"

namespace orvy::qeltanalytics {

namespace {

constexpr size_t kMaxConsentMessage = 2048;
// A crash text or a crash file larger than this is not one of ours.
constexpr int64_t kMaxCrashFile = 4 * 1024 * 1024;

// The number of a "crash-<digits>.json" name; none for any other name.
std::optional<int64_t> CrashFileNumber(std::string_view name) {
  constexpr std::string_view head = "crash-", tail = ".json";
  // The `<=` demands at least one character between head and tail, so "crash-.json" is refused.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  int64_t n = 0;
  for (char c : digits) {
    // Tests before multiplying, so `n` cannot overflow. For 9223372036854775808 the last step has
    // n = 922337203685477580 against a limit of 922337203685477579, and the name is refused.
    if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The crash files of the folder, by name, in name order.
std::vector<std::pair<std::string, int64_t>> CrashFiles(const std::string& dir) {
  std::vector<std::pair<std::string, int64_t>> out;
  DIR* d = opendir(dir.c_str());
  // A folder that is missing or cannot be opened counts as one without crash files.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (std::optional<int64_t> n = CrashFileNumber(e->d_name)) out.emplace_back(e->d_name, *n);
  }
  closedir(d);
  // readdir promises no order. Names with equally many digits sort by time as well.
  std::sort(out.begin(), out.end());
  return out;
}

Time Mtime(const struct stat& st) {
  // Keeps the full nanoseconds, because SetupCrash names the crash file by this value: 12 s and 5
  // ns become 12000000005.
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

void Disarm(Record& r) {
  if (r.disarm) {
    r.disarm();
  } else {
    crash::Disarm();
  }
}

}  // namespace

// Needs `mu` held and `r.consent` already set to `now`. Withdrawn data is cleared before anything
// newly allowed is started.
void Granted(Record& r, const Consent& before, const Consent& now) {
  // Walks a copy, since Drop may change the queue during the loop. The copied pointers keep the
  // entries alive.
  for (const EntryPtr& e : std::vector<EntryPtr>(r.q.begin(), r.q.end())) {
    if (Gone(r, *e)) Drop(r, e);
  }
  for (Batch& b : r.retry) std::erase_if(b.items, [&r](const EntryPtr& e) { return Gone(r, *e); });

  // Before any choice nothing is deleted. A stored choice that has gone out of date still counts,
  // so its leftovers are cleared while the app asks again.
  bool decided = r.decided || r.st.chosen;
  const std::string& dir = r.cfg.dir;
  if (decided && !now.usage) {
    State& st = r.st;
    st.day.clear();
    st.week.clear();
    st.month.clear();
    st.first.clear();
    st.rel.clear();
    st.env.clear();
    st.start = 0;
    r.sess = {};
    r.reqs.clear();
    if (!dir.empty()) {
      std::remove((dir + "/session.json").c_str());
      // Rewrites the file without the usage fields, keeping the choice itself. When there was no
      // file to remove, none is created.
      if (std::remove((dir + "/state.json").c_str()) == 0 && st.chosen) WriteState(dir, "state.json", st);
    }
  }
  if (decided && !now.diagnostics) {
    if (!dir.empty()) {
      std::remove((dir + "/crash.txt").c_str());
      for (const auto& [name, n] : CrashFiles(dir)) std::remove((dir + "/" + name).c_str());
    }
    // Capture runs only after an earlier grant. Its descriptor stays valid though "crash.txt" is
    // already unlinked, and is closed here.
    if (before.diagnostics) Disarm(r);
    r.crumbs.clear();
  }
  // Must precede StartUsage: it reads the release and environment from the "session.json" the last
  // run left, which StartUsage deals with and may replace.
  if (!before.diagnostics && now.diagnostics) SetupCrash(r);
  if (!before.usage && now.usage) StartUsage(r);
}

// Takes release and environment as arguments because the text comes from an earlier run, which may
// have been another release than this one.
Report CrashReport(std::string_view text, Time at, const std::string& rel, const std::string& env) {
  CrashText parsed = ParseCrash(text);
  Report rep;
  rep.kind = "crash";
  rep.mech = "fatal";
  rep.typ = Normalize(parsed.message);
  rep.msg = std::string(CutUTF8(Scrub(parsed.message), kMaxConsentMessage));
  rep.frames = std::move(parsed.frames);
  rep.raw = std::string(text);
  rep.rel = rel;
  rep.env = env;
  rep.at = at;
  rep.handled = false;
  return rep;
}

void SetupCrash(Record& r) {
  const std::string& dir = r.cfg.dir;
  if (dir.empty() || !r.plan.On("crashes")) return;
  for (const auto& [name, n] : CrashFiles(dir)) {
    std::string path = dir + "/" + name;
    std::optional<std::string> text = ReadWhole(path, kMaxCrashFile);
    // A file that cannot be read is passed over and stays in the folder.
    if (!text) continue;
    Json m = ParseJsonBounded<Json>(*text);
    // `find` is called on an object only; for other JSON the iterator is `end()` and the file is
    // skipped below.
    auto k = m.is_object() ? m.find("k") : m.end();
    if (!m.is_object() || k == m.end() || *k != "crash") continue;
    // The number in the name is the crash time in nanoseconds, so the item keeps its original
    // time. The path is attached only if the entry was accepted.
    if (EntryPtr e = Enqueue(r, std::move(m), Time(std::chrono::nanoseconds(n)), false)) e->file = path;
  }

  std::optional<State> open = ReadState(dir + "/session.json");
  std::string crash_txt = dir + "/crash.txt";
  struct stat info;
  std::optional<std::string> text = ReadWhole(crash_txt, kMaxCrashFile, &info);
  // Arm creates the file empty, so a run that did not crash leaves nothing to report.
  if (text && !TrimSpace(*text).empty()) {
    Time at = Mtime(info);
    Report rep = CrashReport(*text, at, open ? open->rel : "", open ? open->env : "");
    EntryPtr e = AddReport(r, std::move(rep));
    // Set even when AddReport returned no entry, as the last run crashed either way.
    r.crashed = true;
    if (e) {
      std::string name = Sprintf("crash-%lld.json", static_cast<long long>(at.time_since_epoch().count()));
      // The copy on disk lets a later run queue the report again. Invalid UTF-8 is replaced, where
      // a strict dump would throw, and the path is attached only after a successful write.
      if (WriteWhole(dir, name, e->m.dump(-1, ' ', false, Json::error_handler_t::replace))) e->file = dir + "/" + name;
    }
  }

  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  // Arming truncates "crash.txt", so it has to come after the old text was read and turned into a
  // report.
  Result<void> armed = r.arm ? r.arm(crash_txt) : crash::Arm(crash_txt);
  // A failure costs only the capture; the reports queued above remain.
  if (!armed) r.Debugf("crash capture is off: %s", armed.error().text().c_str());
}

void StoreConsent(Record& r, Consent consent) {
  std::lock_guard lock(r.mu);
  Consent before = r.consent;
  if (!r.off.empty()) return;
  r.consent = consent;
  r.decided = true;
  if (r.cfg.kind != kServer) {
    r.st.chosen = true;
    r.st.usage = consent.usage;
    r.st.diagnostics = consent.diagnostics;
    r.st.version = r.plan.consent_version;
    // Written before Granted, which on a refusal of usage replaces this file with one cleared of
    // the usage fields.
    WriteState(r.cfg.dir, "state.json", r.st);
  }
  // `before` was copied ahead of the assignment; without it Granted could not tell a new grant
  // from a repeated one.
  Granted(r, before, consent);
}

void MarkActive(Record& r, bool active) {
  std::lock_guard lock(r.mu);
  if (!r.off.empty()) return;
  if (active) {
    r.idle = {};
    // Being active again during a running session continues it; a new one is opened only when none
    // is running.
    if (r.sess == Time{}) StartSession(r, r.Now());
  } else if (r.idle == Time{}) {
    // Keeps the moment the app first went idle: repeated inactive calls do not move it.
    r.idle = r.Now();
  }
}

void Client::SetConsent(Consent consent) { StoreConsent(*record_, consent); }

void Client::SetActive(bool active) { MarkActive(*record_, active); }

}  // namespace orvy::qeltanalytics
