/*
 * Keeps the preferences as one ordered JSON object and turns it to and from bytes. UpdatePrefs
 * runs the whole cycle: it loads the record, hands it to the caller's change and saves the full
 * encoding, so untouched keys go back in their old order. LoadPrefs takes no lock, and setting a
 * value on its result does not reach the file.
 */
#include "shell/prefs.h"

#include <mutex>

#include "common/json_bound.h"

namespace orvy::shell {

AppPrefs AppPrefs::Parse(std::string_view bytes) {
  AppPrefs prefs;
  auto parsed = ParseJsonBounded<nlohmann::ordered_json>(bytes);
  // Otherwise json_ stays the empty object it starts as; erase by key would throw on an array or a
  // number.
  if (parsed.is_object()) prefs.json_ = std::move(parsed);
  return prefs;
}

std::string AppPrefs::Encode() const {
  // Invalid UTF-8 in a text becomes U+FFFD; the default handler would throw.
  return json_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string AppPrefs::Text(std::string_view key) const {
  auto it = json_.find(std::string(key));
  return it != json_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool AppPrefs::Flag(std::string_view key) const {
  auto it = json_.find(std::string(key));
  return it != json_.end() && it->is_boolean() && it->get<bool>();
}

int64_t AppPrefs::Integer(std::string_view key) const {
  auto it = json_.find(std::string(key));
  // A stored 3.0 parses as a float, so it reads as 0.
  return it != json_.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

void AppPrefs::SetText(std::string_view key, std::string_view value) {
  if (value.empty()) {
    json_.erase(std::string(key));
  } else {
    json_[std::string(key)] = value;
  }
}

void AppPrefs::SetFlag(std::string_view key, bool value) {
  if (!value) {
    json_.erase(std::string(key));
  } else {
    json_[std::string(key)] = true;
  }
}

void AppPrefs::SetInteger(std::string_view key, int64_t value) {
  if (value == 0) {
    json_.erase(std::string(key));
  } else {
    json_[std::string(key)] = value;
  }
}

AppPrefs LoadPrefs(const PrefsFile& file) {
  std::optional<std::string> bytes = file.load ? file.load() : std::nullopt;
  return bytes ? AppPrefs::Parse(*bytes) : AppPrefs();
}

void UpdatePrefs(const PrefsFile& file, const std::function<void(AppPrefs&)>& change) {
  // The process-wide preferences lock, taken before the settings store's own.
  static std::mutex prefs_mu;
  // The mutex is not recursive: change must not call UpdatePrefs.
  std::lock_guard lock(prefs_mu);
  AppPrefs prefs = LoadPrefs(file);
  change(prefs);
  if (file.save) file.save(prefs.Encode());
}

}  // namespace orvy::shell
