// Session tokens in the desktop's Secret Service (gnome-keyring, KWallet, KeePassXC) over
// D-Bus: one item per environment under one fixed schema, found again by the attribute
// "environment". Every call blocks until the service answers; see CredentialStore.
#pragma once

#include "core/credential_store.h"

namespace orvy::core {

class SecretServiceStore : public CredentialStore {
 public:
  // The schema name that items carry as "xdg:schema"; other programs' items never match.
  static constexpr const char* kSchema = "se.quillmoor.orvy.Session";
  static constexpr const char* kAttribute = "environment";

  Result<std::optional<std::string>> get(std::string_view environment) override;
  Status put(std::string_view environment, std::string_view token) override;
  Status remove(std::string_view environment) override;
};

}  // namespace orvy::core
