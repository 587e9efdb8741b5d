// The queue: which items may enter, the bound on the backlog, the one-second tick, and the
// flush that cuts the queue into batches and posts them one delivery at a time.
#include <algorithm>

#include "internal/qeltanalytics/deliver.h"

namespace orvy::qeltanalytics {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBacklog = 1000;
constexpr size_t kMaxBacklogBytes = 1'048'576;
// A report over this size travels in a batch of its own.
constexpr size_t kAloneAbove = 65'536;
constexpr size_t kBatchItems = 200;
constexpr size_t kBatchBytes = 491'520;
constexpr size_t kBatchReports = 20;
constexpr size_t kBatchLogs = 100;
constexpr auto kIdleEnd = 1800s;
constexpr auto kSlept = 300s;

bool IsSessionStart(const Json& m) {
  auto s = m.find("s");
  return s != m.end() && s->is_string() && s->get_ref<const std::string&>() == "start";
}

// A missing or non-text kind gives an empty text, which RuleOf does not know: Enqueue then refuses
// the item and Gone discards it.
std::string KindOf(const Json& m) {
  auto k = m.find("k");
  return k != m.end() && k->is_string() ? k->get<std::string>() : std::string();
}

// Keeps the retry batches and the queue within 1000 entries and 1 MiB: the first entry of
// the lowest priority goes, retry batches before the queue.
void Bound(Record& r) {
  size_t count = r.q.size(), bytes = r.q_bytes;
  for (const Batch& b : r.retry) {
    count += b.items.size();
    for (const EntryPtr& e : b.items) bytes += e->size;
  }
  while (count > kMaxBacklog || bytes > kMaxBacklogBytes) {
    EntryPtr victim;
    auto consider = [&](const EntryPtr& e) {
      // Strictly lower, so the first one met wins among equals: of priorities 2, 0, 1, 0 the
      // second entry goes. A new item can itself be the victim when the others outrank it.
      if (!victim || e->pri < victim->pri) victim = e;
    };
    for (const Batch& b : r.retry) std::for_each(b.items.begin(), b.items.end(), consider);
    std::for_each(r.q.begin(), r.q.end(), consider);
    if (!victim) return;
    // The victim pointer shares ownership, so the size can still be read after Drop has erased the
    // entry.
    Drop(r, victim);
    count -= 1;
    bytes -= victim->size;
  }
}

bool AcquireSem(Record& r, const CancelPtr& ctx, std::chrono::steady_clock::time_point deadline) {
  // Taking sem_mu before notifying keeps a cancel from falling between the waiter's test and its
  // sleep, where the wake-up would be lost.
  uint64_t watch = ctx->OnCancel([&r] {
    { std::lock_guard lock(r.sem_mu); }
    r.sem_cv.notify_all();
  });
  bool got;
  {
    std::unique_lock lock(r.sem_mu);
    // A cancel wins even when the semaphore is free.
    got = r.sem_cv.wait_until(lock, deadline, [&] { return !r.sem_held || ctx->canceled(); }) && !ctx->canceled();
    if (got) r.sem_held = true;
  }
  ctx->Forget(watch);
  return got;
}

void ReleaseSem(Record& r) {
  {
    std::lock_guard lock(r.sem_mu);
    r.sem_held = false;
  }
  r.sem_cv.notify_all();
}

}  // namespace

// Each rule holds the priority, the plan switch, whether the usage consent governs it, and the
// index into `paused`. A session outranks an event in Bound but shares its pause.
std::optional<KindRule> RuleOf(std::string_view kind) {
  if (kind == "event") return KindRule{0, "usage", true, 0};
  if (kind == "session") return KindRule{1, "sessions", true, 0};
  if (kind == "log") return KindRule{2, "logs", false, 1};
  if (kind == "error") return KindRule{3, "errors", false, 2};
  if (kind == "crash") return KindRule{3, "crashes", false, 2};
  if (kind == "hang") return KindRule{3, "hangs", false, 2};
  return std::nullopt;
}

// Reads the consent in force, so `mu` must be held.
bool Gone(const Record& r, const Entry& e) {
  if (e.test) return false;
  std::optional<KindRule> rule = RuleOf(KindOf(e.m));
  if (!rule) return true;
  bool consent = rule->usage ? r.consent.usage : r.consent.diagnostics;
  return !consent || !r.plan.On(rule->cls);
}

// Takes no lock although it changes fields that `mu` guards: the caller holds it. Null means the
// item was refused.
EntryPtr Enqueue(Record& r, Json m, Time at, bool test) {
  Time now = r.Now();
  std::optional<KindRule> rule = RuleOf(KindOf(m));
  Result<std::string> text = Encode(m);
  if (!rule || !text || !r.off.empty() || r.done || r.stopped) return nullptr;
  // A test item skips the consent and the plan switch, but not the off, done and pause checks.
  if (!test && ((rule->usage ? !r.consent.usage : !r.consent.diagnostics) || !r.plan.On(rule->cls))) return nullptr;
  if (now < r.wait || now < r.paused[size_t(rule->slot)]) return nullptr;
  auto e = std::make_shared<Entry>(Entry{std::move(m), at, rule->pri, text->size() + 16, test, {}});
  r.q.push_back(e);
  r.q_bytes += e->size;
  Bound(r);
  // Each new report moves the time on: one at 0 s and one at 0.5 s make the flush due at 1.5 s.
  if (rule->pri == 3 && r.cfg.kind != kServer) r.report_at = now + 1s;
  return e;
}

// The entry may sit in the queue or in a retry batch; `q_bytes` counts the queue alone. A batch
// emptied here stays in the list until FlushQueue skips it.
void Drop(Record& r, const EntryPtr& e) {
  auto in_q = std::find(r.q.begin(), r.q.end(), e);
  if (in_q != r.q.end()) {
    r.q.erase(in_q);
    r.q_bytes -= e->size;
  }
  for (Batch& b : r.retry) std::erase(b.items, e);
}

// Fills batches greedily in queue order: 450 small events give 200, 200 and 50.
std::vector<Batch> Cut(Record&, const std::deque<EntryPtr>& q) {
  std::vector<Batch> out;
  size_t bytes = 0, reports = 0, logs = 0, starts = 0;
  for (const EntryPtr& e : q) {
    bool report = e->pri == 3;
    bool log = KindOf(e->m) == "log";
    bool start = IsSessionStart(e->m);
    bool big = report && e->size > kAloneAbove;
    // An entry over the byte limit still gets a batch, since the limit only decides whether a new
    // one is opened.
    bool open = out.empty() || out.back().alone || big || out.back().items.size() >= kBatchItems ||
                bytes + e->size > kBatchBytes || (report && reports >= kBatchReports) ||
                (log && logs >= kBatchLogs) || (start && starts >= 1);
    if (open) {
      out.push_back(Batch{NewID(), {}, 0, {}, false, big});
      bytes = reports = logs = starts = 0;
    }
    out.back().items.push_back(e);
    bytes += e->size;
    reports += report;
    logs += log;
    starts += start;
  }
  return out;
}

// The limit includes the wait for the semaphore; when that fails, the queue is left untouched.
// `final` also takes retry batches that are not yet due.
void FlushQueue(Record& r, const CancelPtr& parent, std::chrono::milliseconds limit, bool final) {
  CancelPtr ctx = parent->Child();
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (!AcquireSem(r, ctx, deadline)) return;
  std::vector<Batch> batches;
  {
    std::lock_guard lock(r.mu);
    Time now = r.Now();
    batches = Cut(r, r.q);
    std::vector<Batch> waiting;
    for (Batch& b : r.retry) {
      if (final || b.next <= now) {
        batches.push_back(std::move(b));
      } else {
        waiting.push_back(std::move(b));
      }
    }
    r.retry = std::move(waiting);
    r.q.clear();
    r.q_bytes = 0;
    r.last = now;
    r.report_at = {};
  }
  for (Batch& b : batches) {
    {
      std::lock_guard lock(r.mu);
      // Batches taken out of the record are beyond the reach of Drop, and earlier posts take time,
      // so the consent is checked again right before each post.
      std::erase_if(b.items, [&r](const EntryPtr& e) { return Gone(r, *e); });
    }
    if (b.items.empty()) continue;
    PostResult res = Post(r, b, ctx, deadline);
    Answer(r, std::move(b), res);
  }
  ReleaseSem(r);
}

bool Tick(Record& r, Time now) {
  bool due = false;
  {
    std::lock_guard lock(r.mu);
    bool server = r.cfg.kind == kServer;
    // A late tick means the machine slept: the user left at the previous tick, and every
    // midnight missed since must not become a day-long session.
    if (r.sess != Time{} && !server && r.ticked != Time{} && now - r.ticked > kSlept) {
      // The session functions run with `mu` held and must not lock it.
      if (r.end_session) r.end_session(r, r.ticked);
      if (r.idle == Time{}) r.idle = r.ticked;
    }
    r.ticked = now;
    if (r.sess != Time{} && !server) {
      Time midnight = std::chrono::floor<std::chrono::days>(r.sess) + std::chrono::days(1);
      if (now < midnight) {
        // The session ends at the idle mark, not now: idle from 10:00, it is closed at 10:30 with
        // 10:00 as its end.
        if (r.idle != Time{} && now - r.idle >= kIdleEnd && r.end_session) r.end_session(r, r.idle);
      } else {
        if (r.end_session) r.end_session(r, midnight);
        // An idle user gets no new session at midnight.
        if (r.idle == Time{} && r.start_session) r.start_session(r, midnight);
      }
    }
    RollRequests(r, now);
    auto every = server ? 10s : 15s;
    size_t many = server ? 200 : 50;
    // `last` is zero at start, so the first tick with a queued item is already due.
    if (!r.q.empty() && (now - r.last >= every || r.q.size() >= many ||
                         (r.report_at != Time{} && now >= r.report_at))) {
      due = true;
    }
    for (const Batch& b : r.retry) due = due || b.next <= now;
    if (r.done) return true;
  }
  // FlushQueue locks `mu` itself, so the lock above has to be released first.
  if (due) FlushQueue(r, r.bg, std::chrono::hours(1), false);
  std::lock_guard lock(r.mu);
  // Read again because the client may have been closed during the flush.
  return r.done;
}

}  // namespace orvy::qeltanalytics
