// The three settings files of the settings folder, and the session tokens beside
// "config.json" in the credential store. All calls block on disk and on the credential
// store (D-Bus), so they run on worker threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/credential_store.h"
#include "core/sessions.h"
#include "core/settings_files.h"

namespace orvy::core {

class SettingsStore {
 public:
  SettingsStore(std::shared_ptr<CredentialStore> credentials, Getenv getenv);
  // Reads the folder from the process environment.
  explicit SettingsStore(std::shared_ptr<CredentialStore> credentials);

  struct Loaded {
    SavedConfig config;  // every session with its token
    bool olderForm = false;  // the file still held tokens: save at once to move them
  };
  // Nothing when there is no folder, no file, or it does not decode. A token that the
  // credential store cannot give reads as none.
  std::optional<Loaded> loadConfig();

  // Writes each token to its item (an empty token removes it), then "config.json". The
  // snapshot is taken under the save lock, so the newest state is always written last and
  // two saves never mix. Failures are logged and otherwise ignored.
  void saveConfig(const std::function<SavedConfig()>& snapshot);

  // "voice.json", "app.json": plain bytes, nothing when absent or unreadable.
  std::optional<std::string> loadFile(std::string_view name);
  void saveFile(std::string_view name, std::string_view bytes);

 private:
  // One file of the folder; a file that cannot be trusted or read is logged (refused) and
  // reads as absent. The caller tells when the bytes it got are good (accepted).
  std::optional<std::string> read(const std::filesystem::path& dir, std::string_view name);
  // Logs why a file is ignored ("config: ignoring " and the reason, which begins with the
  // path), once for as long as the same reason holds: the files are read again for many
  // operations, and a refusal would otherwise fill the log a few lines per start.
  void refused(std::string_view name, const std::string& why);
  // The file read (and decoded) well: a later refusal is news again.
  void accepted(std::string_view name);

  std::once_flag swept_;
  // saveMu_ serialises every write into the folder and guards the fields below. It is
  // taken before Core's session lock (the snapshot takes that one).
  std::mutex saveMu_;
  // Tokens read from a file of the older form that the credential store has not taken
  // yet, by environment: until it does, the file keeps them so that nothing is lost.
  std::map<std::string, std::string, std::less<>> unmoved_;
  // One log line for a run of refused tokens, not one per save.
  bool warned_ = false;

  std::mutex refusedMu_;  // a leaf; guards refusedTold_
  // The reason last logged for each file that is being ignored; a file that reads well
  // again leaves it.
  std::map<std::string, std::string, std::less<>> refusedTold_;

  std::shared_ptr<CredentialStore> credentials_;
  Getenv getenv_;
};

}  // namespace orvy::core
