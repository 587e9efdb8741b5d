/*
 * Keeps the table of uploads by id and deletes folders around it: the sweep removes entries the
 * table does not know, and Cancel takes an upload out before removing its folder.
 */
#include "shell/uploads.h"

#include <filesystem>

namespace orvy::shell {

Uploads::Uploads(std::string dir, Progress progress) : dir_(std::move(dir)), progress_(std::move(progress)) {}

bool Uploads::Known(const std::string& id) const {
  std::lock_guard lock(mu_);
  return table_.count(id) != 0;
}

std::vector<std::string> Uploads::Ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : table_) ids.push_back(id);
  return ids;
}

void Uploads::SweepLeftovers() {
  if (dir_.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    // One entry at a time against the table, so an upload started meanwhile is spared.
    std::string name = it->path().filename().string();
    if (Known(name)) continue;
    // A separate error code keeps one entry that cannot be removed from ending the sweep at the
    // check above.
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
}

void Uploads::Cancel(const std::string& id) {
  std::shared_ptr<Upload> up;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    // This reference keeps the upload alive after the erase, so its folder can be removed with the
    // lock released.
    up = it->second;
    table_.erase(it);
  }
  if (!up->sending && !up->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(up->dir, ec);
  }
}

void Uploads::CancelAll() {
  // Ids returns a copy, so Cancel may erase from the table during this loop.
  for (const auto& id : Ids()) Cancel(id);
}

}  // namespace orvy::shell
