// The application preferences, "app.json" in the settings folder. The record keeps every key
// it read, known or not, so a change of one key never loses another; known keys are left
// out when unset or empty.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvy::shell {

class AppPrefs {
 public:
  AppPrefs() = default;
  // The keys of a JSON object; anything else gives an empty record.
  static AppPrefs Parse(std::string_view bytes);
  std::string Encode() const;

  // A key's value when it has the type asked for; otherwise unset ("", false, 0).
  std::string Text(std::string_view key) const;
  bool Flag(std::string_view key) const;
  int64_t Integer(std::string_view key) const;
  // An empty text, false or 0 removes the key.
  void SetText(std::string_view key, std::string_view value);
  void SetFlag(std::string_view key, bool value);
  void SetInteger(std::string_view key, int64_t value);

  const nlohmann::ordered_json& json() const { return json_; }

 private:
  nlohmann::ordered_json json_ = nlohmann::ordered_json::object();
};

// Where the bytes live: the Core's settings store in the program, memory in tests.
struct PrefsFile {
  std::function<std::optional<std::string>()> load;
  std::function<void(std::string_view bytes)> save;
};

// A missing or unreadable file gives an empty record. Never fails.
AppPrefs LoadPrefs(const PrefsFile& file);

// Loads, changes and writes back under one lock for the whole process, so two changes never
// lose each other's key. Write failures are the store's to log.
void UpdatePrefs(const PrefsFile& file, const std::function<void(AppPrefs&)>& change);

}  // namespace orvy::shell
