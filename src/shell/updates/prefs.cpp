/*
 * Turns the preferences bytes into an AppPrefs and back. One table pairs every known key with its
 * member; Parse and Encode both go through it with std::visit, so the member's type picks the
 * overload of Take or Put. Keys outside the table travel in a separate JSON object. UpdatePrefs
 * runs load, change and save under one lock, while LoadPrefs alone takes none.
 */
#include "shell/updates/prefs.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <variant>

#include "common/json_bound.h"

namespace orvy::shell {

using Json = nlohmann::ordered_json;

namespace {

constexpr int64_t kOpacityDefault = 50, kOpacityMin = 10, kOpacityMax = 100;

// A value of another type leaves the field as it was, so with "Overlay": true followed by
// "overlay": "x" the field stays true.
void Take(std::optional<bool>& field, const Json& v) {
  if (v.is_boolean()) field = v.get<bool>();
}
void Take(std::optional<int64_t>& field, const Json& v) {
  // Whole numbers in the signed range only: 50.5 or 2^63 are another type.
  if (v.is_number_unsigned()) {
    // The unsigned case is tested first because is_number_integer also holds for unsigned numbers;
    // through that branch 2^63 would be converted to a signed value instead of being skipped.
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) field = v.get<int64_t>();
  } else if (v.is_number_integer()) {
    field = v.get<int64_t>();
  }
}
void Take(std::string& field, const Json& v) {
  if (v.is_string()) field = v.get<std::string>();
}

// Tests presence, not value: a stored false is written, while an unset optional leaves no key.
template <class T>
void Put(const std::optional<T>& field, const char* name, Json& out) {
  if (field) out[name] = *field;
}
void Put(const std::string& field, const char* name, Json& out) {
  if (!field.empty()) out[name] = field;
}

}  // namespace

// The known keys in the table's order, which is also the order they are written in.
struct PrefsKeys {
  using Field = std::variant<std::optional<bool> AppPrefs::*, std::string AppPrefs::*,
                             std::optional<int64_t> AppPrefs::*>;
  struct Key {
    const char* name;
    Field field;
  };
  static constexpr Key kTable[] = {
      {"auto_update", &AppPrefs::auto_update_}, {"autostart", &AppPrefs::autostart_},
      {"share_activity", &AppPrefs::share_activity_}, {"icon_version", &AppPrefs::icon_version_},
      {"overlay", &AppPrefs::overlay_}, {"overlay_who", &AppPrefs::overlay_who_},
      {"overlay_names", &AppPrefs::overlay_names_}, {"overlay_opacity", &AppPrefs::overlay_opacity_},
  };

  static const Key* Find(const std::string& name) {
    for (const Key& k : kTable) {
      if (::strcasecmp(k.name, name.c_str()) == 0) return &k;
    }
    return nullptr;
  }
  static Json& Others(AppPrefs& p) { return p.others_; }
  static const Json& Others(const AppPrefs& p) { return p.others_; }
};

AppPrefs AppPrefs::Parse(std::string_view bytes) {
  AppPrefs prefs;
  auto parsed = ParseJsonBounded<Json>(bytes);
  if (!parsed.is_object()) return prefs;
  for (const auto& item : parsed.items()) {
    const Json& value = item.value();
    const PrefsKeys::Key* key = PrefsKeys::Find(item.key());
    if (key == nullptr) {
      // Kept under the spelling it was read with, and in the order read, since the object is an
      // ordered_json.
      PrefsKeys::Others(prefs)[item.key()] = value;
      continue;
    }
    // A later spelling of the same key wins, as long as its type is right.
    std::visit([&](auto field) { Take(prefs.*field, value); }, key->field);
  }
  return prefs;
}

std::string AppPrefs::Encode() const {
  Json out = Json::object();
  for (const PrefsKeys::Key& key : PrefsKeys::kTable) {
    std::visit([&](auto field) { Put(this->*field, key.name, out); }, key.field);
  }
  // Cannot overwrite a known key: Parse sends every letter-case spelling of those to the table.
  for (const auto& [name, value] : PrefsKeys::Others(*this).items()) out[name] = value;
  // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string AppPrefs::OverlayWho() const { return overlay_who_ == "speaking" ? overlay_who_ : "all"; }

std::string AppPrefs::OverlayNames() const {
  return overlay_names_ == "speaking" || overlay_names_ == "never" ? overlay_names_ : "always";
}

int64_t AppPrefs::OverlayOpacity() const {
  // Parse stores the number unclamped, so the range is applied here: 5 reads as 10 and 250 as 100,
  // while Encode still writes what was read.
  return overlay_opacity_ ? std::clamp(*overlay_opacity_, kOpacityMin, kOpacityMax) : kOpacityDefault;
}

// The default is stored as "", which Encode leaves out, so choosing "all" removes the key.
void AppPrefs::SetOverlayWho(std::string_view who) { overlay_who_ = who == "speaking" ? who : ""; }

void AppPrefs::SetOverlayNames(std::string_view names) {
  overlay_names_ = names == "speaking" || names == "never" ? names : "";
}

void AppPrefs::SetOverlayOpacity(int64_t percent) { overlay_opacity_ = std::clamp(percent, kOpacityMin, kOpacityMax); }

AppPrefs LoadPrefs(const PrefsFile& file) {
  std::optional<std::string> bytes = file.load ? file.load() : std::nullopt;
  return bytes ? AppPrefs::Parse(*bytes) : AppPrefs();
}

// The change runs with the lock held and must not call UpdatePrefs itself, as std::mutex is not
// recursive.
void UpdatePrefs(const PrefsFile& file, const std::function<void(AppPrefs&)>& change) {
  // The process-wide preferences lock, taken before the settings store's own.
  static std::mutex prefs_mu;
  std::lock_guard lock(prefs_mu);
  AppPrefs prefs = LoadPrefs(file);
  change(prefs);
  if (file.save) file.save(prefs.Encode());
}

}  // namespace orvy::shell
