// What the queue holds and what turns observations into queued items: entries, batches,
// breadcrumbs and reports, and the producers that build events, log lines and reports.
// Every function here but Stack runs with the record's `mu` held.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/qeltanalytics/frames.h"
#include "internal/qeltanalytics/json.h"
#include "internal/qeltanalytics/qeltanalytics.h"

namespace orvy::qeltanalytics {

using Time = std::chrono::system_clock::time_point;

// One queued item, owned by the queue or by one retry batch, never by both.
struct Entry {
  Json m;            // the item as it goes on the wire; "k" is its kind
  Time at;           // when it happened; "ago" is computed from it at each post
  int pri = 0;       // 0 event, 1 session, 2 log, 3 report
  size_t size = 0;   // its JSON text's length when queued, plus 16
  bool test = false;  // exempt from consent and collect switches
  std::string file;  // the crash file holding this report, or empty
};
using EntryPtr = std::shared_ptr<Entry>;

struct Batch {
  std::string id;
  std::vector<EntryPtr> items;
  int tries = 0;    // failed attempts that count towards the limit
  Time next{};      // earliest next attempt; zero: due at once
  bool split = false;  // a half of a split batch, never split again
  bool alone = false;  // one oversized report that takes nothing else
};

struct Crumb {
  std::string k;    // "event" or "log"
  std::string n;
  std::string lvl;  // empty for events
  Time at;
};

// A report before it becomes an item.
struct Report {
  std::string kind{};  // "error", "crash" or "hang"
  std::string lvl{};
  std::string mech{};  // "handled", "recover", "middleware", "fatal", ...
  std::string typ{};
  std::string msg{};   // scrubbed and cut by the maker
  std::string raw{};
  std::string rel{}, env{};  // of the run that failed when it is not this one
  bool handled = false;
  bool test = false;
  std::vector<Frame> frames{};  // innermost first
  std::vector<std::string> custom{};
  Time at{};
};

struct Record;

// Every planned level word, by the level clamped to 0..4.
std::string_view LevelWord(Level level);
void AddCrumb(Record& r, std::string_view kind, std::string_view name, std::string_view lvl);
// The scalar properties (texts, numbers, true, false) as JSON values.
Json Raws(const Props& props);
void EventItem(Record& r, std::string_view name, const Props& props, Time at);
void LogItem(Record& r, std::string_view lvl, std::string_view key, const Props& props, int64_t extra_dropped,
             Time at);
EntryPtr AddReport(Record& r, Report rep);
// The frame's JSON object, each key left out when empty.
Json FrameJson(const Frame& frame);
// Up to 100 frames of the calling thread, `skip` frames up from the caller of Stack.
std::vector<Frame> Stack(int skip);
// The demangled dynamic type of an exception, unwrapping plain wrappers
// (std::throw_with_nested), and its text.
std::pair<std::string, std::string> Describe(const std::exception& e);
// The report of a failure (mechanism "recover" or "middleware"): built outside the lock.
Report Panicked(const Record& r, const std::exception_ptr& failure, std::string_view mech);
// The native test items (a log line and a report), or the debug line that refuses them.
void QueueTest(Record& r, const std::vector<Frame>& stack);
// Client::Forward and Client::Share on a record; they take `mu` themselves.
Status ForwardItems(Record& r, std::string_view items);
ShareResult ShareOn(Record& r, const Shared& shared, CancelPtr cancel = nullptr,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// A value of a page report cleaned for sealing; no lock.
OrderedJson Clean(const OrderedJson& value, size_t limit, std::string_view key);

}  // namespace orvy::qeltanalytics
