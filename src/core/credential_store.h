// Where session tokens live: one item per environment name ("production" or a test
// environment's name) in the system's credential store, never in a settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::core {

// Implementations may block (the Secret Service answers over D-Bus, and may first ask the
// user to unlock the keyring), so callers run them on worker threads, never on the GTK
// main thread. Every method is safe to call from several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The environment's token, or nothing when no item exists.
  virtual Result<std::optional<std::string>> get(std::string_view environment) = 0;
  // Creates or replaces the environment's item.
  virtual Status put(std::string_view environment, std::string_view token) = 0;
  // Deletes the environment's item; a missing item is no failure.
  virtual Status remove(std::string_view environment) = 0;
};

}  // namespace orvy::core
