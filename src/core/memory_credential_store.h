// The credential store kept in memory: the test double, also usable where a process must
// not touch the user's keyring. It can be switched to fail like an absent Secret Service.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "core/credential_store.h"

namespace orvy::core {

class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(std::string_view environment) override;
  Status put(std::string_view environment, std::string_view token) override;
  Status remove(std::string_view environment) override;

  // From now on every call fails (true) or works again (false).
  void setUnavailable(bool unavailable);
  // From now on every call first takes this long, as a keyring answering over D-Bus does.
  void setDelay(std::chrono::milliseconds delay);
  // The items as they are now, by environment name.
  std::map<std::string, std::string> items() const;
  void setItem(std::string_view environment, std::string_view token);

 private:
  // mu_ guards every field below.
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
  bool unavailable_ = false;
  std::chrono::milliseconds delay_{0};

  void wait() const;  // the delay, outside mu_
};

}  // namespace orvy::core
