// The JSON of the sign-up and sign-in calls: what the page hands in, what goes to the
// service, and what is read back from its answers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::core {

// The sign-up fields from the page.
struct Signup {
  std::string username;      // "username"
  std::string displayName;   // "display_name"
  std::string password;      // "password"
  std::string email;         // "email"
  std::string birthDate;     // "birth_date", as the page writes it
  std::string termsVersion;  // "terms_version": the terms the user accepted
  bool nameOnly = false;     // "name_only": an account made with its name alone
};

// The browser step's result of a Google sign-in.
struct GoogleCode {
  std::string client;        // "client"
  std::string code;          // "code"
  std::string codeVerifier;  // "code_verifier"
  std::string redirectURI;   // "redirect_uri"
};

// A checked passkey hand-off: the page to open and the code to show beside it.
struct Handoff {
  std::string url;
  std::string pairing;
};

// The service's sign-up check and the client's answer to it.
struct ProofChallenge {
  std::string challenge;
  int64_t bits = 0;
};
struct Proof {
  std::string challenge;
  std::string nonce;
};

Result<Signup> DecodeSignup(std::string_view json);
Result<GoogleCode> DecodeGoogleCode(std::string_view json);

// The sign-up body of Register and JoinInvite, with "proof" when the service asked for one.
nlohmann::ordered_json SignupBody(const Signup& signup, std::string_view deviceName, const std::optional<Proof>& proof);
// GoogleRegister's body: no password, no "name_only", no proof.
nlohmann::ordered_json GoogleRegisterBody(std::string_view pending, std::string_view invite,
                                          const Signup& signup, std::string_view deviceName);
// A JSON object of the given string members, in this order.
nlohmann::ordered_json ObjectBody(std::initializer_list<std::pair<std::string_view, std::string_view>> members);
// A JSON object of the first members, then every member of the map (which wins over them).
nlohmann::ordered_json MapBody(std::initializer_list<std::pair<std::string_view, std::string_view>> first,
                               const std::map<std::string, std::string>& members);

// {"challenge", "bits"}; fails with the decoding error.
Result<ProofChallenge> DecodeProofChallenge(std::string_view answer);
// The answer holds "two_factor" with a non-empty "ticket".
bool SecondStepOwed(std::string_view answer);
// The answer's non-empty "token", or nothing.
std::optional<std::string> TokenOf(std::string_view answer);
// A hand-off answer {"url", "pairing"}, absent members empty; nothing when it does not
// decode (not an object, a member not a string).
std::optional<Handoff> DecodeHandoff(std::string_view answer);
// A string member of a JSON object answer, or nothing (not an object, absent, not a string).
std::optional<std::string> StringMember(std::string_view answer, std::string_view key);

}  // namespace orvy::core
