/*
 * Stores, finds and deletes tokens through libsecret's blocking calls. Each method copies its
 * string_view arguments into strings, since the C functions need terminated text, and names the
 * item by the same schema and attribute. Failures come back as a GError, which StoreError turns
 * into an Error.
 */
#include "core/secret_service_store.h"

#include <libsecret/secret.h>

#include <string>

namespace orvy::core {

namespace {

const SecretSchema* Schema() {
  // Static, so the returned pointer stays valid for the whole run. The entry with a null name ends
  // the attribute list.
  static const SecretSchema schema = {
      SecretServiceStore::kSchema,
      SECRET_SCHEMA_NONE,
      {{SecretServiceStore::kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The service's message names the cause (no service, locked and dismissed, ...); it
// never contains the secret.
Error StoreError(GError* error) {
  // Takes ownership of error: the message is copied into text before the GError is freed, so
  // callers must not use it afterwards.
  std::string text = "credential store: ";
  text += error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return Error(text);
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::get(std::string_view environment) {
  std::string env(environment);
  GError* error = nullptr;
  // The final nullptr ends the variable list of attribute names and values.
  gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, kAttribute, env.c_str(),
                                              nullptr);
  // Checked before the secret, because a null secret is returned both on failure and when no item
  // matches.
  if (error != nullptr) return StoreError(error);
  if (secret == nullptr) return std::optional<std::string>();
  std::optional<std::string> token(secret);
  secret_password_free(secret);
  return token;
}

Status SecretServiceStore::put(std::string_view environment, std::string_view token) {
  std::string env(environment);
  std::string secret(token);
  std::string label = "Orvy session (" + env + ")";
  GError* error = nullptr;
  // An item with the same attributes is updated rather than doubled, which keeps one per
  // environment. The label is only for display and plays no part in lookups.
  gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               secret.c_str(), nullptr, &error, kAttribute,
                                               env.c_str(), nullptr);
  if (!stored) return StoreError(error);
  return Ok();
}

Status SecretServiceStore::remove(std::string_view environment) {
  std::string env(environment);
  GError* error = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &error, kAttribute, env.c_str(), nullptr);
  // FALSE without an error only means there was nothing to delete.
  if (error != nullptr) return StoreError(error);
  return Ok();
}

}  // namespace orvy::core
