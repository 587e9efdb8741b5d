// A bundle's manifest: what the release key signs in place of a code signature. It lists
// every regular file (path, SHA-256, mode) and every symbolic link (path, relative target)
// of the bundle, and nothing else may be there:
//   {"files": [{"path": "bin/orvy", "sha256": "…", "mode": 493}],
//    "links": [{"path": "lib/libx.so", "target": "libx.so.1"}]}
// Paths are relative to the bundle with "/" between names; manifest.json and manifest.sig
// themselves are not listed.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::signer {

inline constexpr std::string_view kManifest = "manifest.json";
inline constexpr std::string_view kManifestSig = "manifest.sig";

// Whether the tree at `root` is exactly what the manifest lists, each link resolving inside.
Status CheckTree(const std::string& root, std::string_view manifest_json);
// The manifest of the tree as it is (files and links in path order).
Result<std::string> MakeManifest(const std::string& root);
// Whether a link at `path` (relative to the root) with this target stays inside the root,
// following the tree's other links on the way.
Status LinkStaysInside(const std::string& root, std::string_view path, std::string_view target);
// Lower-case hexadecimal SHA-256 of a file.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace orvy::signer
