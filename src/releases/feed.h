// Fetching the release feed, and the build's settings for it: the release host and the
// pinned feed key.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "core/http.h"
#include "releases/release.h"
#include "releases/signature.h"

namespace orvy::releases {

inline constexpr size_t kMaxFeedBytes = 1 << 20;

// The release host (ORVY_RELEASE_HOST, https, no trailing "/") followed by the feed's path.
std::string FeedURL();
// The pinned key (ORVY_RELEASE_KEY) decoded; the program stops when it is not a key.
const PublicKey& FeedKey();
// ParsePublicKey of the built-in text, for start-up to check before anything else.
Result<PublicKey> BuiltInFeedKey();

// The feed's first release, none for an empty array.
Result<std::optional<Release>> Latest(http::Client& client, const std::string& url);

}  // namespace orvy::releases
