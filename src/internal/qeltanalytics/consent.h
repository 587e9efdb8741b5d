// The user's choice and what follows from it: applying a change, the usage sessions and
// the crash files of the last run. Every function here but StoreConsent and MarkActive runs
// with the record's `mu` held.
#pragma once

#include <string>
#include <string_view>

#include "internal/qeltanalytics/record.h"

namespace orvy::qeltanalytics {

// SetConsent and SetActive of the client; they take `mu`.
void StoreConsent(Record& r, Consent consent);
void MarkActive(Record& r, bool active);

// Opens a session at t when usage and the "sessions" class are on.
void StartSession(Record& r, Time t);
// Closes the running session at t with its end item; the session file goes in every case.
void EndSession(Record& r, Time t);
// Reports the session the last run left open, notes a release change, and opens a session
// unless the app is idle.
void StartUsage(Record& r);
// Queues the crash files waiting for delivery, turns the last run's crash text into a
// report, then points the crash capture at a fresh "crash.txt".
void SetupCrash(Record& r);
// The report of a crash text written at `at` by the run of release `rel` in `env`.
Report CrashReport(std::string_view text, Time at, const std::string& rel, const std::string& env);

// "2026-12-15" and its week's Monday; "2026-12" its month.
std::string DayOf(Time t);
std::string MondayOf(Time t);
std::string MonthOf(Time t);
// The label of a session's length by the bounds 10 s, 1 m, 5 m, 30 m and 2 h.
std::string_view LengthLabel(std::chrono::nanoseconds length);
// The label of the days since the last session's day by the bounds 2, 8 and 31.
std::string_view SinceLabel(double days);

}  // namespace orvy::qeltanalytics
