// The gates in front of what the page may reach of the server beyond plain REST: the
// grammar of call-key routes, the clean-up of server file paths, and the media type a
// data URI may carry.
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

// The media type of a data URI made from a server's "Content-Type": its "type/subtype",
// both RFC 7230 tokens, lower-cased and without parameters; anything else (a comma, a
// space inside, a missing half) gives "application/octet-stream", so the server's text
// can never end the type early and become the data itself.
std::string DataURIType(std::string_view content_type);

}  // namespace orvy::core
