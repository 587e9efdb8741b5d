// The checks that stand in for a code signature: a download's feed entry signed by the
// release key, and a bundle whose signed manifest matches every file in it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "releases/release.h"
#include "releases/signature.h"

namespace orvy::signer {

struct BundleInfo {
  std::string identifier;
  std::string version;
};

// "identifier" and "version" of the bundle's bundle.json.
Result<BundleInfo> AppInfo(const std::string& bundle);

// The feed entry of a download carries the release key's signature: "signature: %s".
Status Verify(const releases::Asset& asset, std::string_view version, const releases::PublicKey& key);

// The bundle is signed by the key, holds exactly its manifest, and is that app and version.
Status VerifyApp(const std::string& bundle, std::string_view identifier, std::string_view version,
                 const releases::PublicKey& key);

}  // namespace orvy::signer
