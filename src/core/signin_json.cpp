/*
 * Converts between the JSON text of the sign-in calls and the structs that Core works with. Input
 * goes through the bounded parser, then a check of its shape, then member by member into a struct.
 * The decoders that fill a struct judge types and not presence, so callers must check for required
 * values themselves. Functions returning a Result say what was wrong, while those returning an
 * optional or a bool fold every failure into nothing or false. Bodies are built as ordered_json,
 * which keeps members in the order they were added.
 */
#include "core/signin_json.h"

#include "common/json.h"
#include "common/json_bound.h"

namespace orvy::core {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads a string member; absent or null leave it empty; another type fails.
bool ReadSigninString(const json& object, const char* key, std::string& out) {
  // An absent or null member leaves out untouched and does not clear it, so callers pass a freshly
  // made field.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The text in what opens the error message, as in "google code: not JSON". The discarded test
// comes first because a failed parse is not an object either and would otherwise get the wrong
// message.
Result<json> ParseObject(std::string_view text, const char* what) {
  json doc = ParseJsonBounded<json>(text);
  if (doc.is_discarded()) return Error(std::string(what) + ": not JSON");
  if (!doc.is_object()) return Error(std::string(what) + ": not a JSON object");
  return doc;
}

}  // namespace

Result<Signup> DecodeSignup(std::string_view text) {
  auto doc = ParseObject(text, "sign-up fields");
  if (!doc.ok()) return doc.error();
  Signup s;
  // The chain stops at the first member of a wrong type: {"username": "ann", "email": 5} fails at
  // "email", and the error does not name the field.
  bool ok = ReadSigninString(*doc, "username", s.username) && ReadSigninString(*doc, "display_name", s.displayName) &&
            ReadSigninString(*doc, "password", s.password) && ReadSigninString(*doc, "email", s.email) &&
            ReadSigninString(*doc, "birth_date", s.birthDate) && ReadSigninString(*doc, "terms_version", s.termsVersion);
  // ok is tested here as well, since a valid "name_only" would otherwise set it back to true and
  // hide an earlier failure.
  if (auto it = doc->find("name_only"); ok && it != doc->end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) s.nameOnly = it->get<bool>();
  }
  if (!ok) return Error("sign-up fields: a field has the wrong type");
  return s;
}

// An empty object decodes well, to four empty strings.
Result<GoogleCode> DecodeGoogleCode(std::string_view text) {
  auto doc = ParseObject(text, "google code");
  if (!doc.ok()) return doc.error();
  GoogleCode g;
  if (!ReadSigninString(*doc, "client", g.client) || !ReadSigninString(*doc, "code", g.code) ||
      !ReadSigninString(*doc, "code_verifier", g.codeVerifier) || !ReadSigninString(*doc, "redirect_uri", g.redirectURI)) {
    return Error("google code: a field has the wrong type");
  }
  return g;
}

// Fields the user left empty are sent as empty strings and not left out.
ordered_json SignupBody(const Signup& s, std::string_view deviceName, const std::optional<Proof>& proof) {
  ordered_json body = {
      {"username", s.username},   {"display_name", s.displayName},
      {"password", s.password},   {"email", s.email},
      {"birth_date", s.birthDate}, {"terms_version", s.termsVersion},
      {"device_name", deviceName}, {"name_only", s.nameOnly},
  };
  // Without a proof the key is missing altogether, not null.
  if (proof) body["proof"] = {{"challenge", proof->challenge}, {"nonce", proof->nonce}};
  return body;
}

ordered_json GoogleRegisterBody(std::string_view pending, std::string_view invite, const Signup& s,
                                std::string_view deviceName) {
  return ordered_json{
      {"pending", pending},         {"invite", invite},
      {"username", s.username},     {"display_name", s.displayName},
      {"email", s.email},           {"birth_date", s.birthDate},
      {"terms_version", s.termsVersion}, {"device_name", deviceName},
  };
}

ordered_json ObjectBody(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Starting from an explicit object makes an empty list come out as {} and not as null.
  ordered_json body = ordered_json::object();
  for (const auto& [key, value] : members) body[std::string(key)] = value;
  return body;
}

ordered_json MapBody(std::initializer_list<std::pair<std::string_view, std::string_view>> first,
                     const std::map<std::string, std::string>& members) {
  // With nothing to add the body is still {}. A repeated key keeps its place and takes the later
  // value: "ticket" = "a" followed by a map of "code" = "1" and "ticket" = "b" gives {"ticket":
  // "b", "code": "1"}.
  ordered_json body = ordered_json::object();
  for (const auto& [key, value] : first) body[std::string(key)] = value;
  for (const auto& [key, value] : members) body[key] = value;
  return body;
}

Result<ProofChallenge> DecodeProofChallenge(std::string_view answer) {
  auto doc = ParseObject(answer, "sign-up check");
  if (!doc.ok()) return doc.error();
  ProofChallenge c;
  if (!ReadSigninString(*doc, "challenge", c.challenge)) return Error("sign-up check: \"challenge\" is not a string");
  if (auto it = doc->find("bits"); it != doc->end() && !it->is_null()) {
    // 20.0 parses as a floating-point number and is refused, as is an integer too large for 64
    // bits.
    if (!it->is_number_integer()) return Error("sign-up check: \"bits\" is not a whole number");
    // Values above INT64_MAX are clamped: 9223372036854775808 read as signed would turn negative,
    // and signupProof would take it for no check at all. Clamped, it lands over the limit instead.
    c.bits = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : it->get<int64_t>();
  }
  return c;
}

// Anything malformed counts as not owed, so Login goes on to adopt, which reports the missing
// token.
bool SecondStepOwed(std::string_view answer) {
  json doc = ParseJsonBounded<json>(answer);
  if (!doc.is_object()) return false;
  auto twoFactor = doc.find("two_factor");
  if (twoFactor == doc.end() || !twoFactor->is_object()) return false;
  auto ticket = twoFactor->find("ticket");
  return ticket != twoFactor->end() && ticket->is_string() && !ticket->get_ref<const std::string&>().empty();
}

// Null counts as nothing here, while an empty string is returned as a value; callers that need
// content test for it.
std::optional<std::string> StringMember(std::string_view answer, std::string_view key) {
  json doc = ParseJsonBounded<json>(answer);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Handoff> DecodeHandoff(std::string_view answer) {
  json doc = ParseJsonBounded<json>(answer);
  Handoff h;
  if (!doc.is_object() || !ReadSigninString(doc, "url", h.url) || !ReadSigninString(doc, "pairing", h.pairing)) {
    return std::nullopt;
  }
  return h;
}

// An empty token counts as none, so adopt cannot set up a session with blank credentials.
std::optional<std::string> TokenOf(std::string_view answer) {
  auto token = StringMember(answer, "token");
  if (!token || token->empty()) return std::nullopt;
  return token;
}

}  // namespace orvy::core
