/*
 * Sets up the chat client, guards its session fields and takes it down again. The constructor
 * turns options into members and puts a real implementation where a hook was left empty, so the
 * gateway loop calls its clock, sleep and random source unchecked. Accessors copy values out under
 * mu_, so a caller's snapshot outlives later changes.
 */
#include "core/core.h"

#include <cstdlib>
#include <random>

#include "core/json.h"
#include "core/secret_service_store.h"

namespace orvy::core {

namespace {

// Callers share one generator, which is not thread-safe, hence the lock. An n of zero or less
// returns 0 early, as the distribution needs ordered bounds; 500 ms draws from 0 to 499.
std::chrono::milliseconds UniformBelow(std::chrono::milliseconds n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  if (n.count() <= 0) return std::chrono::milliseconds(0);
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int64_t> d(0, n.count() - 1);
  return std::chrono::milliseconds(d(gen));
}

}  // namespace

namespace {

http::ClientOptions ClientWith(std::chrono::milliseconds timeout, const std::string& ca_pem) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.ca_pem = ca_pem;
  return o;
}

}  // namespace

// The certificate text is copied each time, never moved, because later initializers still read it.
Core::Core(CoreOptions o)
    : http_(std::make_unique<http::Client>(ClientWith(o.api_timeout, o.tls_ca_pem))),
      streaming_(std::make_shared<http::Client>(ClientWith(std::chrono::milliseconds(0), o.tls_ca_pem))),
      emit_(std::move(o.emit)),
      environments_(o.environments ? std::move(*o.environments) : BuildEnvironments()),
      settings_(std::make_unique<SettingsStore>(
          o.credentials ? std::move(o.credentials) : std::make_shared<SecretServiceStore>(),
          o.getenv ? std::move(o.getenv) : [](const char* name) -> const char* { return std::getenv(name); })),
      tls_ca_pem_(o.tls_ca_pem),
      gw_now_(std::move(o.gw_now)),
      gw_sleep_(std::move(o.gw_sleep)),
      gw_rand_(std::move(o.gw_rand)),
      gw_idle_limit_(o.gw_idle_limit),
      upload_stall_limit_(o.upload_stall_limit),
      file_answer_limit_(o.file_answer_limit),
      file_stall_limit_(o.file_stall_limit),
      file_cache_bytes_most_(o.file_cache_bytes),
      file_cache_entry_most_(o.file_cache_entry_most) {
  if (!gw_now_) gw_now_ = [] { return std::chrono::steady_clock::now(); };
  if (!gw_sleep_) {
    gw_sleep_ = [](const CancelPtr& signal, std::chrono::milliseconds d) { return signal->SleepFor(d); };
  }
  if (!gw_rand_) gw_rand_ = UniformBelow;
}

// Without the cancel first, the join could wait forever on a loop that keeps reconnecting.
Core::~Core() {
  StopGateway();
  gw_tasks_.JoinAll();
}

void Core::CancelWork() { work_->Cancel(); }

std::string Core::BaseURL() const {
  std::lock_guard lock(mu_);
  return base_url_;
}

std::string Core::Language() const {
  std::lock_guard lock(mu_);
  return lang_;
}

void Core::SetLanguage(std::string lang) {
  std::lock_guard lock(mu_);
  lang_ = std::move(lang);
}

// Both are read under one lock, so a token is never paired with another session's server.
Core::Creds Core::creds() const {
  std::lock_guard lock(mu_);
  return {base_url_, token_};
}

void Core::emit(const std::string& event, const Json& value) const {
  if (emit_) emit_(event, value);
}

}  // namespace orvy::core
