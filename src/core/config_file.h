// "config.json": the production server, the current test environment and the test
// environments' servers. Tokens are not written here; files of an older form carried them
// as "token" keys, which are still read.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/sessions.h"

namespace orvy::core {

// The recorded sessions, with the tokens of the older form in them (empty otherwise). Fails
// for text that is not a JSON object of this shape.
Result<SavedConfig> DecodeConfig(std::string_view bytes);

// The file's bytes. Tokens stay out, except those of the environments in keepTokens: an
// older file's token that the credential store has not yet taken is written back as it was.
std::string EncodeConfig(const SavedConfig& config, const std::set<std::string, std::less<>>& keepTokens = {});

}  // namespace orvy::core
