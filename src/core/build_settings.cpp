/*
 * Fills the declared addresses from macros that the build must define.
 */
#include "core/build_settings.h"

namespace orvy::core {

const std::string_view kStagingServer = ORVY_STAGING_SERVER;
const std::string_view kGoogleSignInHost = ORVY_GOOGLE_SIGNIN_HOST;
const std::string_view kGifApiBase = ORVY_GIF_API_BASE;

}  // namespace orvy::core
