// The two gates in front of the server's paths that the page may reach beyond plain
// REST: the grammar of call-key routes, and the clean-up of server file paths.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::core {

// Whether a call-key route passes with that method: the whole route must be one of the
// grammar's rows (numbers as decimal digits, device ids as 22 characters of A-Z, a-z,
// 0-9, "_" and "-", query keys in the row's order), it must not contain "..", and the
// method is GET, PUT or POST, or DELETE for the one key-package row that allows it.
bool VoiceKeysRoute(std::string_view method, std::string_view route);

// A server file path ("/files/...", query allowed) made safe to send: the path part is
// percent-decoded, its "." and ".." segments resolved and repeated "/" collapsed, and
// it must still lie under "/files/"; then each segment is encoded again, so a decoded
// "?" or "#" stays inside its segment. The query follows unchanged. Anything else
// fails with "not one of the server's files".
Result<std::string> CleanFilePath(std::string_view path);

}  // namespace orvy::core
