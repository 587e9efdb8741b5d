// The registry of staged uploads: one staging folder per upload inside the uploads folder,
// found by the upload's id. Staging itself (start, the chunk route, sending) arrives with
// staged uploads; the registry's part of start-up and shutdown is here: the sweep of folders
// left by earlier runs and the cancelling of every upload at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvy::shell {

class Uploads {
 public:
  // (upload id, phase, done, total): "upload:progress" for the page.
  using Progress = std::function<void(const std::string& id, const std::string& phase, int64_t done, int64_t total)>;

  Uploads(std::string dir, Progress progress);

  // The uploads folder; "" when none could be found.
  const std::string& dir() const { return dir_; }

  // Removes, recursively, every entry of the folder that is not the id of a registered
  // upload. An unreadable folder ends it silently. Runs on the caller's thread.
  void SweepLeftovers();
  // Cancels every registered upload (its staged files go, unless it is being sent).
  void CancelAll();
  // Cancels one; an id that is not registered does nothing.
  void Cancel(const std::string& id);
  bool Known(const std::string& id) const;
  std::vector<std::string> Ids() const;

 private:
  struct Upload {
    std::string dir;
    bool sending = false;
  };

  const std::string dir_;
  const Progress progress_;
  // mu_ guards table_; a leaf, never held while the disk is touched.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Upload>> table_;
};

}  // namespace orvy::shell
