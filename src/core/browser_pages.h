// Checks on addresses the service hands back for the browser: the client opens only the
// identity provider's sign-in page and passkey pages of the service's own domain.
#pragma once

#include <string>
#include <string_view>

namespace orvy::core {

// Six characters of 2-9 and A-Z without I, L, O and U.
bool IsPairingCode(std::string_view code);
// "passkey=" and 20 to 128 characters of the base64url alphabet.
bool IsPasskeyFragment(std::string_view fragment);

// An https URL without user information whose host (port included) is exactly signInHost.
bool GooglePage(std::string_view url, std::string_view signInHost);
// The same against the build's sign-in host.
bool GooglePage(std::string_view url);

// An https URL without user information, query or path (other than "/"), on the relying
// party's domain or below it, with a passkey fragment.
bool HandoffPage(std::string_view url, std::string_view rpID);

}  // namespace orvy::core
