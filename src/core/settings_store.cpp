/*
 * Loads and saves the settings files, with session tokens kept apart in the credential store.
 * Loading decodes "config.json" and fills in the tokens; one found in the file itself is
 * remembered in unmoved_, so that a later save can move it or leave it there if the store refuses.
 * Saves run one at a time under saveMu_. Problems are logged rather than returned, and a file
 * refused again for the same reason is not logged again.
 */
#include "core/settings_store.h"

#include <chrono>
#include <cstdlib>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "core/config_file.h"

namespace orvy::core {

namespace fs = std::filesystem;

SettingsStore::SettingsStore(std::shared_ptr<CredentialStore> credentials, Getenv getenv)
    : credentials_(std::move(credentials)), getenv_(std::move(getenv)) {}

SettingsStore::SettingsStore(std::shared_ptr<CredentialStore> credentials)
    : SettingsStore(std::move(credentials), [](const char* name) { return std::getenv(name); }) {}

// When there are bytes, calling accepted is left to the caller: "config.json" may still fail to
// decode, and forgetting the earlier refusal here would log that failure on every load.
std::optional<std::string> SettingsStore::read(const fs::path& dir, std::string_view name) {
  // Saves that a kill cut short leave their temporary files; the first read of a run clears
  // those old enough that no save of ours can still be writing them.
  std::call_once(swept_, [&] {
    RemoveStaleTempFiles(dir, {"config.json", "voice.json", "app.json"},
                         fs::file_time_type::clock::now() - std::chrono::minutes(1));
  });
  auto bytes = ReadSettingsFile(dir / name);
  if (!bytes.ok()) {
    refused(name, bytes.error().text());
    return std::nullopt;
  }
  if (!*bytes) accepted(name);  // gone: whatever comes next is news
  return std::move(*bytes);
}

void SettingsStore::refused(std::string_view name, const std::string& why) {
  {
    std::lock_guard lock(refusedMu_);
    // An entry that already exists is left alone by try_emplace, so the old reason can be compared
    // with the new one. A different reason replaces it and is logged.
    auto [it, fresh] = refusedTold_.try_emplace(std::string(name), why);
    if (!fresh && it->second == why) return;
    it->second = why;
  }
  Logf("config: ignoring %s", why.c_str());
}

void SettingsStore::accepted(std::string_view name) {
  std::lock_guard lock(refusedMu_);
  if (auto it = refusedTold_.find(name); it != refusedTold_.end()) refusedTold_.erase(it);
}

std::optional<SettingsStore::Loaded> SettingsStore::loadConfig() {
  auto dir = SettingsDir(getenv_);
  if (!dir.ok()) return std::nullopt;
  auto bytes = read(*dir, "config.json");
  if (!bytes) return std::nullopt;
  auto config = DecodeConfig(*bytes);
  if (!config.ok()) {
    refused("config.json", (*dir / "config.json").string() + ": " + config.error().text());
    return std::nullopt;
  }
  accepted("config.json");

  Loaded loaded{std::move(*config), false};
  std::map<std::string, std::string, std::less<>> older;
  auto fill = [&](std::string_view name, Session& session) {
    // A token in the file is used as it is, without asking the store.
    if (!session.token.empty()) {
      older.insert_or_assign(std::string(name), session.token);
      return;
    }
    auto token = credentials_->get(name);
    // A failing store does not fail the load; the session just comes back without its token.
    if (!token.ok()) {
      Logf("config: no session token for %s: %s", Quote(name).c_str(), token.error().text().c_str());
    } else if (token->has_value()) {
      session.token = std::move(**token);
    }
  };
  fill(kProduction, loaded.config.production);
  for (auto& [name, session] : loaded.config.tests) fill(name, session);

  loaded.olderForm = !older.empty();
  if (loaded.olderForm) {
    // saveConfig reads and erases unmoved_ under this same lock. It is taken only now, so the
    // store was asked without holding it.
    std::lock_guard lock(saveMu_);
    for (auto& [name, token] : older) unmoved_.insert_or_assign(name, std::move(token));
  }
  return loaded;
}

void SettingsStore::saveConfig(const std::function<SavedConfig()>& snapshot) {
  std::lock_guard lock(saveMu_);
  auto dir = SettingsDir(getenv_);
  if (!dir.ok()) return;
  // The snapshot is taken under saveMu_, so that of two concurrent saves the later one writes the
  // later state. Callers must not hold a lock that snapshot itself takes, such as the session
  // lock.
  SavedConfig config = snapshot();

  std::set<std::string, std::less<>> keepInFile;
  std::optional<Error> refused;
  auto store = [&](std::string_view name, const Session& session) {
    auto unmoved = unmoved_.find(name);
    // Only the very token that came from the file may stay in it. If "a" was loaded from the file
    // and the user has since signed in with "b", a failed put leaves "b" out of the file and
    // forgets "a".
    bool stillOlder = unmoved != unmoved_.end() && unmoved->second == session.token;
    Status st = session.token.empty() ? credentials_->remove(name) : credentials_->put(name, session.token);
    if (st.ok()) {
      if (unmoved != unmoved_.end()) unmoved_.erase(unmoved);
      return;
    }
    if (stillOlder) {
      // The file keeps it, as before, until the store takes it.
      keepInFile.insert(std::string(name));
      return;
    }
    if (unmoved != unmoved_.end()) unmoved_.erase(unmoved);  // replaced or signed out
    // A failed removal is not reported, as no session is lost by it. The first error stands for
    // all.
    if (!session.token.empty() && !refused) refused = st.error();
  };
  // The store comes before the file, so a crash in between leaves an older token in both places
  // rather than in neither.
  store(kProduction, config.production);
  for (const auto& [name, session] : config.tests) store(name, session);

  if (refused && !warned_) {
    Logf("config: the credential store did not take the session token (%s); the session will "
         "not survive a restart",
         refused->text().c_str());
  }
  // Set on every save, so a run of failures warns once and a save without one arms the warning
  // again.
  warned_ = refused.has_value();

  fs::path path = *dir / "config.json";
  if (Status st = WriteSettingsFile(path, EncodeConfig(config, keepInFile)); !st.ok()) {
    Logf("config: cannot save: %s", st.error().text().c_str());
  }
}

std::optional<std::string> SettingsStore::loadFile(std::string_view name) {
  auto dir = SettingsDir(getenv_);
  if (!dir.ok()) return std::nullopt;
  std::optional<std::string> bytes = read(*dir, name);
  // These bytes are not decoded here, so a successful read is enough to clear an earlier refusal.
  if (bytes) accepted(name);
  return bytes;
}

void SettingsStore::saveFile(std::string_view name, std::string_view bytes) {
  std::lock_guard lock(saveMu_);
  auto dir = SettingsDir(getenv_);
  if (!dir.ok()) return;
  if (Status st = WriteSettingsFile(*dir / name, bytes); !st.ok()) {
    Logf("config: cannot save: %s", st.error().text().c_str());
  }
}

}  // namespace orvy::core
