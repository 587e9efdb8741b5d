/*
 * Gets a path from the context's save dialog and passes it with the bytes to core::ReplaceFile;
 * errors go up unchanged and an empty path means cancelled.
 */
#include "shell/ops/save_file.h"

#include "core/settings_files.h"

namespace orvy::shell::ops {

Result<bool> SaveToFile(const Context& c, const std::string& file_name, std::string_view bytes) {
  if (!c.save_file) return Error("the app is not ready yet");
  platform::SaveDialogOptions o;
  o.file_name = file_name;
  o.create_folders = true;
  Result<std::string> path = c.save_file(o);
  if (!path.ok()) return path.error();
  if (path->empty()) return false;
  ORVY_TRY(core::ReplaceFile(*path, bytes));
  return true;
}

}  // namespace orvy::shell::ops
