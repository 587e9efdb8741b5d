// The client's record: the settings and everything built from them, and the state that
// its behaviours share. Each behaviour lives in a file of its own beside client.cpp.
//
// Locks: the fields from `cfg` to `seams` are set while the client is built and only read
// afterwards; `mu` guards every field below it. Nothing is called with `mu` held but the
// debug sink (a logger, never the client itself).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/plan.h"
#include "internal/qeltanalytics/qeltanalytics.h"
#include "internal/qeltanalytics/state.h"

namespace orvy::qeltanalytics {

using Time = std::chrono::system_clock::time_point;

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

  mutable std::mutex mu;
  Consent consent;        // the consent in force
  State st;               // the record of "state.json"
  bool decided = true;    // the user has chosen, or the choice counts as made
  bool crashed = false;
  bool errored = false;
  bool stopped = false;
  bool done = false;
  double sample = 1.0;    // share of usage events kept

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
// The background work of one second; takes `mu` itself.
void Tick(Record& r);

}  // namespace orvy::qeltanalytics
