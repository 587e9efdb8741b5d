/*
 * Lets the environment value decide first, and only then looks for a directory entry whose name
 * starts with renderD.
 */
#include "platform/gpu.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvy::platform {

bool SoftwareGl(const std::string& dri_dir, const char* libgl_always_software) {
  if (libgl_always_software != nullptr && *libgl_always_software != '\0' &&
      std::string_view(libgl_always_software) != "0") {
    return true;
  }
  // A missing or unreadable directory sets ec, which ends the loop and counts as software.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace orvy::platform
