// Showing a file in the user's file manager.
#pragma once

#include <string>

#include "common/result.h"

namespace orvy::platform {

// Asks the file manager on the session bus (org.freedesktop.FileManager1.ShowItems) to show
// the file selected in its folder. When no file manager answers there, the file's folder goes
// to the system's handler for folders instead. Only the error of asking comes back, not what
// the file manager then does.
Status RevealFile(const std::string& path);

}  // namespace orvy::platform
