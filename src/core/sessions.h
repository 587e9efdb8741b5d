// The sessions of the environments: which one is current, the ones held aside, and the
// rules that move them around (loading, saving, switching, signing out). Pure values and
// functions; Core keeps a SessionState under its session lock and does the I/O around.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvy::core {

inline constexpr std::string_view kProduction = "production";

// The server and token of one environment.
struct Session {
  std::string serverURL;
  std::string token;
  bool operator==(const Session&) const = default;
};

struct SessionState {
  std::string baseURL;  // the current session
  std::string token;
  std::string env;  // the current environment; empty means production
  // The sessions of every environment that is not current; "production" while a test
  // environment is current. Never holds the current environment's own entry.
  std::map<std::string, Session, std::less<>> saved;
  bool operator==(const SessionState&) const = default;
};

// What "config.json" records, with each session's token beside it (the token itself goes to
// the credential store).
struct SavedConfig {
  Session production;
  std::string environment;  // empty for production
  std::map<std::string, Session, std::less<>> tests;
  bool operator==(const SavedConfig&) const = default;
};

// The fixed table of test environments: name -> fixed server base URL. Production is not
// in it; its server is whatever the user signed in to.
using Environments = std::map<std::string, std::string, std::less<>>;
// The build's table: "staging" on ORVY_STAGING_SERVER.
const Environments& BuildEnvironments();

// The fixed server of a test environment; empty for production and unknown names.
std::string EnvironmentServer(const Environments& table, std::string_view name);
// The test environments' names in byte order.
std::vector<std::string> TestEnvironments(const Environments& table);
// True for "production" and every test environment.
bool KnownEnvironment(const Environments& table, std::string_view name);
// The current environment's name, "production" for an empty env.
std::string EnvironmentOf(const SessionState& state);

// Cuts one trailing "/".
std::string CutSlash(std::string_view url);

// A test environment stays on its fixed server: any other server is replaced by it and
// the token dropped. Production is never changed.
void KeepToItsServer(SessionState& state, const Environments& table);

// Makes the recorded sessions the state (tokens already filled in).
void LoadSessions(SessionState& state, const SavedConfig& config, const Environments& table);
// The record of the state, as "config.json" and the credential store keep it.
SavedConfig SessionsToSave(const SessionState& state);
// Makes a known environment current, holding the old one aside; nothing changes when it
// already is. Returns whether the new current session has a token.
bool SwitchSessions(SessionState& state, std::string_view name, const Environments& table);
// Ends the current session: a test environment keeps its fixed server, production none.
void ClearSession(SessionState& state, const Environments& table);
// A signed-in session for the current environment.
void SetSession(SessionState& state, std::string_view server, std::string_view token);

}  // namespace orvy::core
