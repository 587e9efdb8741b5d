// The calls that make a session: asking a server who it is, signing up (with the sign-up
// check when the server asks for one), signing in with a password and a second step,
// password resets, Google and passkey sign-in. All but AccountHandoff talk to the server
// the page typed, without a token; a call that yields a token adopts it.
#include "common/log.h"
#include "common/text.h"
#include "core/browser_pages.h"
#include "core/core.h"
#include "core/escape.h"
#include "core/json.h"
#include "core/proof_of_work.h"

namespace orvy::core {

namespace {

// Stands for an answer that arrived but lacks what the caller needs: a token, an acceptable page
// address or a valid pairing code.
Error Unexpected() { return Error("unexpected server response"); }

// The signed-in user's name from the answer's "user" object; empty when it names none.
std::string UserNameOf(const std::string& answer) {
  // Each level is checked before it is read, so an answer of another shape gives an empty name and
  // the sign-in still stands.
  Json doc = ParseJSON(answer);
  if (!doc.is_object()) return "";
  auto user = doc.find("user");
  if (user == doc.end() || !user->is_object()) return "";
  auto name = user->find("username");
  return name != user->end() && name->is_string() ? name->get<std::string>() : "";
}

}  // namespace

// Makes a server's answer the current session. Without a non-empty token it returns before setAuth
// and StartGateway, so it leaves the session as it was. An empty return value means success.
std::optional<Error> Core::adopt(const std::string& server, const std::string& answer) {
  std::optional<std::string> token = TokenOf(answer);
  if (!token) return Unexpected();
  // The credentials are set before StartGateway below, so the gateway starts with the new session
  // already in place.
  setAuth(server, *token);
  // The name alone: the answer also holds the token, and the typed server may hold a password.
  std::string user = UserNameOf(answer);
  // A missing name changes only the log line; it is not a reason to refuse the session.
  if (user.empty()) {
    LogLine("session: signed in");
  } else {
    Logf("session: signed in as %s", Quote(user).c_str());
  }
  StartGateway();
  return std::nullopt;
}

// The answer, and adopting's error beside it.
SignInAnswer Core::adoptAnswer(const std::string& server, Result<std::string> answer) {
  // A failed call hands on its error with an empty answer and does not reach adopt, so it cannot
  // disturb the session.
  if (!answer.ok()) return {std::string(), std::move(answer).error()};
  // adopt must read the answer before the next line moves it out. The page gets the answer even
  // when adopting fails.
  std::optional<Error> adopted = adopt(server, *answer);
  return {std::move(*answer), std::move(adopted)};
}

// Server and path are joined with nothing between them, so the path must begin with a slash and
// the server must already be normalized. The empty argument is the token.
Result<std::string> Core::post(const std::string& server, std::string_view path, const Json& body) {
  return doJSON("POST", server + std::string(path), "", &body);
}

// The address is normalized first, so one that cannot be used fails without a request. The answer
// goes back undecoded.
Result<std::string> Core::Hello(std::string_view typed) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return server.error();
  return doJSON("GET", *server + "/api/v1/hello", "", nullptr);
}

// Has three outcomes: an error, no proof because the server wants none, or a solved proof. It
// blocks for the request and then for the search for a nonce.
Result<std::optional<Proof>> Core::signupProof(const std::string& server) {
  auto answer = doJSON("POST", server + "/api/v1/auth/proof", "", nullptr);
  if (!answer.ok()) return answer.error();
  auto challenge = DecodeProofChallenge(*answer);
  if (!challenge.ok()) return challenge.error();
  // An absent or null "bits" also decodes to 0, so a server that names no difficulty gets a
  // sign-up without a proof.
  if (challenge->bits <= 0) return std::optional<Proof>();
  // Anything over the limit fails in SolveProof before any work.
  int bits = challenge->bits > kProofMaxBits ? kProofMaxBits + 1 : static_cast<int>(challenge->bits);
  auto nonce = SolveProof(challenge->challenge, bits, work_);
  if (!nonce.ok()) return nonce.error();
  return std::optional<Proof>(Proof{challenge->challenge, std::move(*nonce)});
}

// The common path of Register and JoinInvite, which differ only in the URL path. The proof is
// settled first, so when it fails the sign-up fields, password included, are not sent.
SignInAnswer Core::signup(std::string_view typed, const std::string& path, std::string_view device,
                          const Signup& fields) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return {std::string(), server.error()};
  auto proof = signupProof(*server);
  if (!proof.ok()) return {std::string(), proof.error()};
  return adoptAnswer(*server, post(*server, path, SignupBody(fields, device, *proof)));
}

SignInAnswer Core::Register(std::string_view server, const Signup& fields, std::string_view device) {
  return signup(server, "/api/v1/auth/register", device, fields);
}

// The code becomes part of the path, so it is escaped: a bare slash in it would split it into
// further segments and address another call.
SignInAnswer Core::JoinInvite(std::string_view server, std::string_view code, const Signup& fields,
                              std::string_view device) {
  return signup(server, "/api/v1/invites/" + EscapePathSegment(code) + "/join", device, fields);
}

// A result without an error does not yet mean a session: the caller must also look for an owed
// second step. That test comes before adopting, so such an answer is not reported as unexpected
// for want of a token, and a token beside a ticket is not adopted.
SignInAnswer Core::Login(std::string_view typed, std::string_view username, std::string_view password,
                         std::string_view device) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return {std::string(), server.error()};
  auto answer = post(*server, "/api/v1/auth/login",
                     ObjectBody({{"username", username}, {"password", password}, {"device_name", device}}));
  // A second step owed: the page goes on with SecondStep and the ticket.
  if (answer.ok() && SecondStepOwed(*answer)) return {std::move(*answer), std::nullopt};
  return adoptAnswer(*server, std::move(answer));
}

// Nothing is kept from Login, so the caller passes the server and the ticket again. The page's
// fields are laid over "ticket" and "device_name", and a field with one of those names replaces
// the value given here.
SignInAnswer Core::SecondStep(std::string_view typed, std::string_view ticket,
                              const std::map<std::string, std::string>& fields, std::string_view device) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return {std::string(), server.error()};
  return adoptAnswer(*server, post(*server, "/api/v1/auth/two-factor",
                                   MapBody({{"ticket", ticket}, {"device_name", device}}, fields)));
}

// Success says only that the server took the request; its answer is dropped and the session is not
// touched.
Status Core::RequestPasswordReset(std::string_view typed, std::string_view email) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return server.error();
  if (auto r = post(*server, "/api/v1/auth/password-reset", ObjectBody({{"email", email}})); !r.ok()) {
    return r.error();
  }
  return Ok();
}

// Adopts nothing, even if the answer should hold a token, so the user still has to sign in with
// the new password.
Status Core::ConfirmPasswordReset(std::string_view typed, std::string_view email, std::string_view code,
                                  std::string_view password) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return server.error();
  auto r = post(*server, "/api/v1/auth/password-reset/confirm",
                ObjectBody({{"email", email}, {"code", code}, {"password", password}}));
  if (!r.ok()) return r.error();
  return Ok();
}

// Returns the address of the page to open. The caller makes the state and the code challenge and
// must keep the matching verifier, which goes out later in GoogleSignIn.
Result<std::string> Core::GoogleStart(std::string_view typed, std::string_view client, std::string_view redirect_uri,
                                      std::string_view state, std::string_view code_challenge,
                                      std::string_view login_hint) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return server.error();
  auto answer = post(*server, "/api/v1/auth/google/start",
                     ObjectBody({{"client", client},
                                 {"redirect_uri", redirect_uri},
                                 {"state", state},
                                 {"code_challenge", code_challenge},
                                 {"login_hint", login_hint}}));
  if (!answer.ok()) return answer.error();
  std::optional<std::string> url = StringMember(*answer, "url");
  // The address comes from whatever server was typed and is handed back to be opened, so one that
  // GooglePage refuses fails just like a missing one.
  if (!url || !GooglePage(*url)) return Unexpected();
  return std::move(*url);
}

// OAuth ties a code to its redirect address and verifier, so both go along with it. As in Login, a
// success may come without a session, and the caller has to inspect the answer.
SignInAnswer Core::GoogleSignIn(std::string_view typed, const GoogleCode& code, std::string_view device) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return {std::string(), server.error()};
  auto answer = post(*server, "/api/v1/auth/google",
                     ObjectBody({{"client", code.client},
                                 {"code", code.code},
                                 {"code_verifier", code.codeVerifier},
                                 {"redirect_uri", code.redirectURI},
                                 {"device_name", device}}));
  // No token: a new account, for example; the page goes on with the answer.
  if (answer.ok() && !TokenOf(*answer)) return {std::move(*answer), std::nullopt};
  return adoptAnswer(*server, std::move(answer));
}

// Unlike signup, this asks for no proof. Unlike GoogleSignIn, it treats an answer without a token
// as an error, since adopting is the only way on from here.
SignInAnswer Core::GoogleRegister(std::string_view typed, std::string_view pending, std::string_view invite,
                                  const Signup& fields, std::string_view device) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return {std::string(), server.error()};
  return adoptAnswer(*server, post(*server, "/api/v1/auth/google/register",
                                   GoogleRegisterBody(pending, invite, fields, device)));
}

// The last step of both hand-off calls. It costs a second request, and when that one fails the
// hand-off fails too, although the server had already granted it.
Result<Handoff> Core::handoffOf(const std::string& server, const std::string& answer) {
  std::optional<Handoff> handoff = DecodeHandoff(answer);
  if (!handoff) return Unexpected();
  // The page must lie on the domain of the service's own passkeys.
  auto hello = doJSON("GET", server + "/api/v1/hello", "", nullptr);
  if (!hello.ok()) return hello.error();
  std::string rp = StringMember(*hello, "passkey_rp_id").value_or("");
  // DecodeHandoff lets absent members through as empty strings, so judging their content is left
  // to these two checks.
  if (!HandoffPage(handoff->url, rp) || !IsPairingCode(handoff->pairing)) return Unexpected();
  return std::move(*handoff);
}

// Yields no session by itself: the fields go out as the whole body, and a later PasskeyRedeem
// brings the token.
Result<Handoff> Core::PasskeyHandoff(std::string_view typed, const std::map<std::string, std::string>& fields) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return server.error();
  auto answer = post(*server, "/api/v1/auth/passkey/handoff", MapBody({}, fields));
  if (!answer.ok()) return answer.error();
  return handoffOf(*server, *answer);
}

// The hand-off for a user who is already signed in: it goes through REST and the current session
// instead of a typed address.
Result<Handoff> Core::AccountHandoff(const std::map<std::string, std::string>& fields) {
  // Copied before the request, so a change of session while it runs does not send the hello query
  // to a different server.
  std::string server = BaseURL();
  auto answer = REST("POST", "/api/v1/account/passkeys/handoff", MapBody({}, fields));
  if (!answer.ok()) return answer.error();
  return handoffOf(server, *answer);
}

// Trades the code and its verifier for a token and adopts it, which completes a passkey sign-in.
SignInAnswer Core::PasskeyRedeem(std::string_view typed, std::string_view code, std::string_view code_verifier,
                                 std::string_view device) {
  auto server = NormalizeServerURL(typed);
  if (!server.ok()) return {std::string(), server.error()};
  return adoptAnswer(*server, post(*server, "/api/v1/auth/passkey/redeem",
                                   ObjectBody({{"code", code}, {"code_verifier", code_verifier},
                                               {"device_name", device}})));
}

// The view is copied into a string, so the event owns its text.
void Core::ShowPairing(std::string_view code) { emit("passkey:pair", Json(std::string(code))); }

}  // namespace orvy::core
