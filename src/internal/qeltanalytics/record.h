// The client's record: the settings and everything built from them, and the state that
// its behaviours share. Each behaviour lives in a file of its own beside client.cpp.
//
// Locks: the fields from `cfg` to `bg` are set while the client is built and only read
// afterwards; the semaphore (`sem_mu`, `sem_cv`, `sem_held`) lets one flush post at a time
// and is taken before `mu`; `mu` guards every field below it. Nothing is called with `mu`
// held but the debug sink (a logger, never the client itself), and no network request
// runs under it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "internal/qeltanalytics/items.h"
#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/plan.h"
#include "internal/qeltanalytics/qeltanalytics.h"
#include "internal/qeltanalytics/state.h"

namespace orvy::qeltanalytics {

// Names that tell the program's own stack frames from the client's and from libraries'.
inline constexpr std::string_view kModule = "orvy::";
inline constexpr std::string_view kPackage = "orvy::qeltanalytics::";
// The "rt" device fact: the runtime this client library is built for.
inline constexpr std::string_view kRuntime = "cpp";

struct Record {
  Config cfg;
  std::string off;   // why the client is off; empty while it works
  std::string mode;  // "decided" when the settings fix a consent, else "ask"
  std::string url;   // the batch endpoint
  std::string module{kModule};
  std::string pkg{kPackage};
  AppKey key;
  Plan plan;
  std::map<std::string, std::string> dev;  // device facts sent with every batch
  Time started;
  Seams seams;
  CancelPtr bg = CancelSignal::Make();  // the background task's deliveries; Close cancels it
  // End the running session at a time, start one at a time. None: no session is kept.
  std::function<void(Record&, Time)> end_session, start_session;
  // Where the process's fatal-crash text goes: the crash capture's own, replaced by tests
  // so that they never touch the process's signal handlers.
  std::function<Result<void>(const std::string& path)> arm;
  std::function<void()> disarm;

  std::mutex sem_mu;
  std::condition_variable sem_cv;
  bool sem_held = false;

  mutable std::mutex mu;
  Consent consent;        // the consent in force
  State st;               // the record of "state.json"
  bool decided = true;    // the user has chosen, or the choice counts as made
  bool crashed = false;
  bool errored = false;
  bool stopped = false;
  bool done = false;
  double sample = 1.0;    // share of usage events kept
  std::deque<Crumb> crumbs;   // at most 20, oldest first
  std::deque<EntryPtr> q;     // the queue, in arrival order
  size_t q_bytes = 0;         // the sizes of the queue's entries added up
  std::vector<Batch> retry;   // batches waiting for another try, in filing order
  Time last{};       // the last flush; zero at start
  Time report_at{};  // a queued report makes a flush due then; zero: none
  Time wait{};       // nothing is accepted before this (a 403 with "until")
  Time key_at{};     // batches refused with 401 early in the run are tried again then
  std::array<Time, 3> paused{};  // usage, logs, reports: nothing of the class before
  Time sess{}, idle{};           // the running session's start and the idle mark
  Time ticked{};                 // the tick before this one; zero before the first
  std::map<std::string, int64_t> reqs;  // request counts of the minute `req_min`
  Time req_min{};

  Time Now() const { return seams.now(); }
  // "qeltanalytics: " and the line, to the settings' sink, only when Debug is set.
  void Debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// Builds the record from the settings (the steps before the consent is applied).
std::shared_ptr<Record> NewRecord(Config config, Seams seams);
// The device facts for a kind, region and language.
std::map<std::string, std::string> DeviceFacts(Kind kind, std::string_view region, std::string_view lang);
// Applies a change of consent; `mu` held.
void Granted(Record& r, const Consent& before, const Consent& now);
// The background work of one second; takes `mu` itself. True once the client is done.
bool Tick(Record& r, Time now);

}  // namespace orvy::qeltanalytics
