/*
 * Keeps tokens in a map behind one mutex. The calls get, put and remove take the same path: sleep
 * for the set delay, lock, fail if the store is switched to unavailable, and only then touch the
 * map. In contrast, items and setItem skip the delay and the switch, so a test can inspect or fill
 * the store even while it plays dead.
 */
#include "core/memory_credential_store.h"

#include <thread>

namespace orvy::core {

namespace {
Error Unavailable() { return Error("credential store: the secret service is not available"); }
}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view environment) {
  wait();
  std::lock_guard lock(mu_);
  if (unavailable_) return Unavailable();
  auto it = items_.find(environment);
  // A missing entry is a success with an empty optional, which keeps it distinct from a store that
  // failed.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::put(std::string_view environment, std::string_view token) {
  wait();
  std::lock_guard lock(mu_);
  if (unavailable_) return Unavailable();
  items_.insert_or_assign(std::string(environment), std::string(token));
  return Ok();
}

Status MemoryCredentialStore::remove(std::string_view environment) {
  wait();
  std::lock_guard lock(mu_);
  if (unavailable_) return Unavailable();
  if (auto it = items_.find(environment); it != items_.end()) items_.erase(it);
  return Ok();
}

void MemoryCredentialStore::wait() const {
  std::chrono::milliseconds delay;
  {
    // The delay is copied under the lock and slept without it, so a slow call does not hold up the
    // others.
    std::lock_guard lock(mu_);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

void MemoryCredentialStore::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void MemoryCredentialStore::setUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

std::map<std::string, std::string> MemoryCredentialStore::items() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

void MemoryCredentialStore::setItem(std::string_view environment, std::string_view token) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign(std::string(environment), std::string(token));
}

}  // namespace orvy::core
