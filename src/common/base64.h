// Base64 as the system's texts use it: the standard alphabet with padding (pictures,
// file parts) and the URL alphabet without padding (keys and key ids).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy {

std::string Base64Encode(std::string_view bytes);
std::string Base64URLEncode(std::string_view bytes);  // no padding

// Strict about the alphabet and the padding; CR and LF are skipped. A failure reads
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);  // no padding allowed

}  // namespace orvy
