#include "core/build_settings.h"

namespace orvy::core {

const std::string_view kStagingServer = ORVY_STAGING_SERVER;
const std::string_view kGoogleSignInHost = ORVY_GOOGLE_SIGNIN_HOST;

}  // namespace orvy::core
