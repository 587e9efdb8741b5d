// Saving bytes the service handed over to a file the user picks.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/ops/registry.h"

namespace orvy::shell::ops {

// Shows the desktop's save dialog proposing `file_name` (folders may be created there) and
// replaces the chosen file whole with the bytes, mode 0600: they are the user's alone, and an
// older file keeps its bytes until the new ones are on disk. False when the user cancelled,
// with nothing written; "the app is not ready yet" without a desktop; the dialog's or the
// file system's error otherwise.
Result<bool> SaveToFile(const Context& c, const std::string& file_name, std::string_view bytes);

}  // namespace orvy::shell::ops
