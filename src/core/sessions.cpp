/*
 * Moves pairs of server and token between the current session and a map of those held aside.
 * Loading takes the current environment's pair out of the record, saving puts it back, and
 * switching exchanges it for another. Nothing here locks, so the caller has to guard the state for
 * the whole of a read, change and write back.
 */
#include "core/sessions.h"

#include "core/build_settings.h"

namespace orvy::core {

const Environments& BuildEnvironments() {
  static const Environments table = {
      {"staging", std::string(kStagingServer)},
  };
  return table;
}

std::string EnvironmentServer(const Environments& table, std::string_view name) {
  auto it = table.find(name);
  return it == table.end() ? std::string() : it->second;
}

std::vector<std::string> TestEnvironments(const Environments& table) {
  std::vector<std::string> names;
  for (const auto& [name, server] : table) names.push_back(name);
  return names;  // the map already orders by bytes
}

bool KnownEnvironment(const Environments& table, std::string_view name) {
  return name == kProduction || table.count(name) != 0;
}

std::string EnvironmentOf(const SessionState& state) {
  return state.env.empty() ? std::string(kProduction) : state.env;
}

std::string CutSlash(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// An empty fixed server changes nothing, which is how production passes through. The token goes
// together with the server, because otherwise it would be sent to a host it was not meant for.
void KeepToItsServer(SessionState& state, const Environments& table) {
  std::string fixed = EnvironmentServer(table, state.env);
  if (!fixed.empty() && state.baseURL != fixed) {
    state.baseURL = fixed;
    state.token.clear();
  }
}

void LoadSessions(SessionState& state, const SavedConfig& config, const Environments& table) {
  Session top{CutSlash(config.production.serverURL), config.production.token};
  state.saved.clear();
  for (const auto& [name, session] : config.tests) state.saved.emplace(name, session);
  // A recorded environment that the table lacks falls back to production. Its session stays in
  // saved, so the next save still records it.
  state.env = table.count(config.environment) != 0 ? config.environment : std::string();
  if (!state.env.empty()) {
    Session current;
    // Extracting, rather than copying, keeps the current environment out of saved. Without an
    // entry the session stays empty and KeepToItsServer fills in the server below.
    if (auto node = state.saved.extract(state.env)) current = std::move(node.mapped());
    state.baseURL = std::move(current.serverURL);
    state.token = std::move(current.token);
    state.saved.insert_or_assign(std::string(kProduction), std::move(top));
  } else {
    state.baseURL = std::move(top.serverURL);
    state.token = std::move(top.token);
  }
  KeepToItsServer(state, table);
}

SavedConfig SessionsToSave(const SessionState& state) {
  SavedConfig config;
  if (state.env.empty()) {
    config.production = {state.baseURL, state.token};
  } else if (auto it = state.saved.find(kProduction); it != state.saved.end()) {
    config.production = it->second;
  }
  for (const auto& [name, session] : state.saved) {
    if (name != kProduction) config.tests.emplace(name, session);
  }
  if (!state.env.empty()) config.tests.insert_or_assign(state.env, Session{state.baseURL, state.token});
  config.environment = state.env;
  return config;
}

bool SwitchSessions(SessionState& state, std::string_view name, const Environments& table) {
  if (name != EnvironmentOf(state)) {
    // This has to come before env changes, since EnvironmentOf reads it. Going from production to
    // "staging" adds "production" to saved and takes "staging" out. The name is not checked here;
    // the caller does that with KnownEnvironment.
    state.saved.insert_or_assign(EnvironmentOf(state), Session{state.baseURL, state.token});
    Session next;
    if (auto it = state.saved.find(name); it != state.saved.end()) {
      next = std::move(it->second);
      state.saved.erase(it);
    }
    std::string fixed = EnvironmentServer(table, name);
    // On a first visit next is empty, so it gets the fixed server and no token, and the function
    // returns false.
    if (!fixed.empty() && next.serverURL != fixed) next = {fixed, ""};
    state.env = name == kProduction ? std::string() : std::string(name);
    state.baseURL = std::move(next.serverURL);
    state.token = std::move(next.token);
  }
  return !state.token.empty();
}

// Sessions held aside are untouched. Emptying the server first makes it differ from a test
// environment's fixed one, so KeepToItsServer puts that back.
void ClearSession(SessionState& state, const Environments& table) {
  state.baseURL.clear();
  state.token.clear();
  KeepToItsServer(state, table);
}

void SetSession(SessionState& state, std::string_view server, std::string_view token) {
  state.baseURL = CutSlash(server);
  state.token = std::string(token);
}

}  // namespace orvy::core
