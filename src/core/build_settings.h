// Addresses fixed when the client is built (CMake cache variables of the same names).
#pragma once

#include <string_view>

namespace orvy::core {

// ORVY_STAGING_SERVER: base URL of the "staging" test environment.
extern const std::string_view kStagingServer;
// ORVY_GOOGLE_SIGNIN_HOST: the identity provider's sign-in host (no port), the only host a
// Google sign-in page may be opened on.
extern const std::string_view kGoogleSignInHost;
// ORVY_GIF_API_BASE: the GIF search service's API base address (https, no trailing "/");
// the default never resolves, so a build without one offers no GIF search.
extern const std::string_view kGifApiBase;

}  // namespace orvy::core
