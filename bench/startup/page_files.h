// The client's page files (frontend/dist), built into the bare web view's programs the way
// the client builds them into its own (see page_files.cmake).
#pragma once

#include <string_view>

// The file at `path` ("/index.html"), or nullptr data when there is none.
std::string_view BarePageFile(std::string_view path);
