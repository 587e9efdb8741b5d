// The application preferences, "app.json" in the settings folder. The record has one field
// per key this program knows and keeps every other key it read, so a change of one key never
// loses another. Keys are read without regard to letter case; a known key whose value has
// another type reads as unset and is left out when the record is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace orvy::shell {

class AppPrefs {
 public:
  AppPrefs() = default;
  // The keys of a JSON object; anything else gives an empty record.
  static AppPrefs Parse(std::string_view bytes);
  // Compact JSON: the known keys that are set, in the table's order, then the others as read.
  std::string Encode() const;

  // Readers apply the defaults of unset keys.
  bool AutoUpdate() const { return auto_update_.value_or(true); }
  bool ShareActivity() const { return share_activity_.value_or(true); }
  const std::string& IconVersion() const { return icon_version_; }
  bool Overlay() const { return overlay_.value_or(true); }
  // "speaking", else "all".
  std::string OverlayWho() const;
  // "speaking" or "never", else "always".
  std::string OverlayNames() const;
  // 50 when unset, else clamped to 10..100.
  int64_t OverlayOpacity() const;

  // Booleans are stored as given, so false and unset differ.
  void SetAutoUpdate(bool on) { auto_update_ = on; }
  void SetShareActivity(bool on) { share_activity_ = on; }
  // "" unsets.
  void SetIconVersion(std::string_view version) { icon_version_ = version; }
  void SetOverlay(bool on) { overlay_ = on; }
  // Stored only when "speaking".
  void SetOverlayWho(std::string_view who);
  // Stored only when "speaking" or "never".
  void SetOverlayNames(std::string_view names);
  // Clamped to 10..100.
  void SetOverlayOpacity(int64_t percent);

 private:
  friend struct PrefsKeys;
  std::optional<bool> auto_update_;
  std::optional<bool> autostart_;  // kept, never read or written on this platform
  std::optional<bool> share_activity_;
  std::string icon_version_;
  std::optional<bool> overlay_;
  std::string overlay_who_;
  std::string overlay_names_;
  std::optional<int64_t> overlay_opacity_;
  nlohmann::ordered_json others_ = nlohmann::ordered_json::object();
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
