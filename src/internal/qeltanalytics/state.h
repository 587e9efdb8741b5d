// The record of "state.json" (the user's choice and the usage counters) and of
// "session.json" (the open session): one type for both files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvy::qeltanalytics {

struct State {
  bool chosen = false;
  bool usage = false;
  bool diagnostics = false;
  int64_t version = 0;  // the plan's consent version at the time of the choice
  std::string day;      // UTC dates "2026-12-15"
  std::string week;
  std::string month;    // "2026-12"
  std::string first;
  std::string rel;
  std::string env;
  int64_t start = 0;    // Unix seconds

  bool operator==(const State&) const = default;
};

// The record from a file's text; none when it is not a JSON object of the record's fields
// (keys matched without regard to case).
std::optional<State> ParseState(std::string_view text);
// The record from a file; a missing, unreadable or malformed file counts as absent.
std::optional<State> ReadState(const std::string& path);
// A file's bytes; none when it is missing, unreadable or larger than `max`. Files another
// user could have written or could swap are none too, as settings files are refused: one
// that is no regular file (a FIFO is never waited on, a link never followed), is another
// user's or writable by group or others, or lies in a folder of another user (root aside)
// or one writable by group or others. `info`, when given, gets the file's status.
std::optional<std::string> ReadWhole(const std::string& path, int64_t max, struct stat* info = nullptr);
// Writes `text` whole as `name` in `dir`: the folder made 0700 when missing, the file 0600
// through a temp file and a rename, so a reader never sees half of it. False when it could
// not be written (also with an empty `dir`).
bool WriteWhole(const std::string& dir, const std::string& name, std::string_view text);
// The record, every field under its capitalised key, through WriteWhole.
bool WriteState(const std::string& dir, const std::string& name, const State& st);

}  // namespace orvy::qeltanalytics
