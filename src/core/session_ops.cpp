// The stored sessions of Core: loading and saving them, environments, signing out and
// deleting the account, and the two settings files kept for other parts as bytes.
// The rules themselves are pure (sessions.h); here they run under the session lock,
// while files, the credential store and requests run outside it.
#include "common/text.h"
#include "core/core.h"
#include "core/json.h"

namespace orvy::core {

SessionState Core::sessionLocked() const { return {base_url_, token_, env_, saved_}; }

void Core::setSessionLocked(SessionState s) {
  base_url_ = std::move(s.baseURL);
  token_ = std::move(s.token);
  env_ = std::move(s.env);
  saved_ = std::move(s.saved);
}

void Core::saveConfig() {
  settings_->saveConfig([this] {
    std::lock_guard lock(mu_);
    return SessionsToSave(sessionLocked());
  });
}

LoadedConfig Core::LoadConfig() {
  std::optional<SettingsStore::Loaded> loaded = settings_->loadConfig();
  if (!loaded) return {};
  LoadedConfig result;
  {
    std::lock_guard lock(mu_);
    SessionState s = sessionLocked();
    LoadSessions(s, loaded->config, environments_);
    setSessionLocked(std::move(s));
    result = {base_url_, !token_.empty()};
  }
  // Tokens of an older file move into the credential store now.
  if (loaded->olderForm) saveConfig();
  return result;
}

void Core::setAuth(std::string_view server, std::string_view token) {
  {
    std::lock_guard lock(mu_);
    SessionState s = sessionLocked();
    SetSession(s, server, token);
    setSessionLocked(std::move(s));
  }
  saveConfig();
}

std::string Core::Environment() const {
  std::lock_guard lock(mu_);
  return env_.empty() ? std::string(kProduction) : env_;
}

std::string Core::EnvironmentServer(std::string_view name) const {
  return core::EnvironmentServer(environments_, name);
}

std::vector<std::string> Core::TestEnvironments() const { return core::TestEnvironments(environments_); }

Result<bool> Core::SwitchEnvironment(std::string_view name) {
  if (!KnownEnvironment(environments_, name)) return Error("unknown environment " + Quote(name));
  StopGateway();
  bool hasToken = false;
  {
    std::lock_guard lock(mu_);
    SessionState s = sessionLocked();
    hasToken = SwitchSessions(s, name, environments_);
    setSessionLocked(std::move(s));
  }
  saveConfig();
  return hasToken;
}

void Core::Logout() {
  StopGateway();
  Creds old;
  {
    std::lock_guard lock(mu_);
    old = {base_url_, token_};
    SessionState s = sessionLocked();
    ClearSession(s, environments_);
    setSessionLocked(std::move(s));
  }
  saveConfig();
  if (!old.base_url.empty() && !old.token.empty()) sendLogout(std::move(old));
}

Status Core::DeleteAccount(std::string_view password) {
  Json body = {{"password", password}};
  if (auto r = REST("DELETE", "/api/v1/account", body); !r.ok()) return r.error();
  StopGateway();
  {
    std::lock_guard lock(mu_);
    SessionState s = sessionLocked();
    ClearSession(s, environments_);
    setSessionLocked(std::move(s));
  }
  saveConfig();
  return Ok();
}

// Tells the service that the old token is done, on a task of its own with a client of
// its own (5 s), without anyone waiting for it; the answer does not matter.
void Core::sendLogout(Creds old) {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  options.ca_pem = tls_ca_pem_;
  std::lock_guard lock(logout_mu_);
  std::erase_if(logouts_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  logouts_.push_back(std::async(std::launch::async, [options, old = std::move(old)] {
    http::Client client(options);
    http::Request req;
    req.method = "POST";
    req.url = old.base_url + "/api/v1/auth/logout";
    req.headers.push_back({"Authorization", "Bearer " + old.token});
    req.max_answer = 1;
    (void)client.Do(req);
  }));
}

std::optional<std::string> Core::LoadVoiceSettings() { return settings_->loadFile("voice.json"); }
void Core::SaveVoiceSettings(std::string_view bytes) { settings_->saveFile("voice.json", bytes); }
std::optional<std::string> Core::LoadAppPrefs() { return settings_->loadFile("app.json"); }
void Core::SaveAppPrefs(std::string_view bytes) { settings_->saveFile("app.json", bytes); }

}  // namespace orvy::core
