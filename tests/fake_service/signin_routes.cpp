/*
 * Answers the sign-up, sign-in and account calls of a chat service from accounts held in memory.
 * The constructor registers handlers that share one State, and its mutex also covers the setters
 * and getters a test calls while the service runs. A handler checks token and body first, then
 * takes the lock, and a successful sign-in ends in IssueLocked, which makes the token. A login
 * that owes a second step yields a ticket instead, traded for a token by the two-factor call.
 * Logout and account deletion move tokens from live to ended.
 */
#include "fake_service/signin_routes.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <variant>

#include "fake_service/answers.h"

namespace orvy::fake {

using nlohmann::json;

// Held by shared_ptr and captured by the handlers, so it lasts as long as any of them does, even
// after the SignInRoutes object is gone.
struct SignInRoutes::State {
  mutable std::mutex mu;  // guards everything below
  Config config;
  std::map<std::string, std::string> passwords;  // username -> password
  std::set<std::string> second_step;             // accounts that owe one
  std::set<std::string> invites;
  // The tokens accepted right now; logout and account deletion remove entries.
  std::map<std::string, std::string> live;  // token -> username
  std::map<std::string, std::string> tickets;  // second-step ticket -> username
  // Logs in order of events that only grow: tokens keeps ended ones too.
  std::vector<std::string> tokens, ended, deleted;
  // The passkey hand-offs so far: the "#passkey=" token -> the redirect_uri and state sent.
  std::map<std::string, std::pair<std::string, std::string>> handoffs;

  // The caller must hold mu; locking here would deadlock, as std::mutex is not recursive. Since
  // tokens never shrinks, the number is not used twice: "tok-ann-1", then "tok-bob-2".
  std::string IssueLocked(const std::string& user) {
    std::string token = "tok-" + user + "-" + std::to_string(tokens.size() + 1);
    tokens.push_back(token);
    live[token] = user;
    return token;
  }
};

namespace {

enum class Type { string, boolean, object };
// The defaults let a bare {"email"} mean a required string.
struct Member {
  const char* name;
  Type type = Type::string;
  bool optional = false;
};

Response Bad(const std::string& what) { return ApiError(400, "bad_request", what); }

// A query value as a browser's form encoding writes it.
std::string QueryValue(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and the shift below needs 0 to
  // 255.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A colon is 0x3A, so the digits at 3 and 10 give "%3A"; a space becomes "%20".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The answer shared by every way of signing in: the token and the user it belongs to.
Response Signed(const std::string& token, const std::string& user) {
  return Json(200, json{{"token", token}, {"user", {{"username", user}}}}.dump());
}

// With no name configured, any name but an empty one passes; otherwise it must match exactly. Body
// must have checked device_name first, as the lookup in a const object requires the key to exist.
// The caller holds the lock that guards config.
bool DeviceNamed(const json& body, const SignInRoutes::Config& config) {
  const std::string& name = body["device_name"].get_ref<const std::string&>();
  return config.device_name.empty() ? !name.empty() : name == config.device_name;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

// The bearer token of the request when it is one the service handed out.
std::optional<std::string> UserOf(const Request& r, SignInRoutes::State& s) {
  // Gives the username behind the token, not the token itself. The scheme must be written exactly
  // "Bearer ", whose 7 characters are cut off below.
  const std::string* auth = r.header("Authorization");
  if (auth == nullptr || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
  // Takes mu itself, so a handler has to call this before its own lock.
  std::lock_guard lock(s.mu);
  auto it = s.live.find(auth->substr(7));
  if (it == s.live.end()) return std::nullopt;
  return it->second;
}

// Checks the request's token rule and its JSON body against the members; returns the
// body, or the answer that names the fault.
std::variant<json, Response> Body(const Request& r, bool token_expected, const std::vector<Member>& members,
                                  bool any_strings = false) {
  // Only an unwanted token is refused here; when one is expected, the caller checks it with
  // UserOf.
  if (!token_expected && r.header("Authorization") != nullptr) return Bad("this call takes no token");
  const std::string* type = r.header("Content-Type");
  // An exact comparison: "application/json; charset=utf-8" is refused.
  if (type == nullptr || *type != "application/json") return Bad("the body must be application/json");
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // fails the next test.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return Bad("the body must be a JSON object");
  for (const Member& m : members) {
    auto it = body.find(m.name);
    if (it == body.end()) {
      if (m.optional) continue;
      return Bad(std::string("missing ") + m.name);
    }
    bool right = m.type == Type::string ? it->is_string() : m.type == Type::boolean ? it->is_boolean() : it->is_object();
    if (!right) return Bad(std::string("wrong type of ") + m.name);
  }
  for (const auto& [key, value] : body.items()) {
    bool known = false;
    for (const Member& m : members) known = known || key == m.name;
    // Normally a member outside the list is a fault, which catches misspelt names. With
    // any_strings unlisted members may pass, but then every value must be a string, listed or not.
    if (any_strings ? !value.is_string() : !known) return Bad("unexpected member " + key);
  }
  return body;
}

// The counterpart of Body for calls without one; returns the fault, or nothing when the request is
// in order.
std::optional<Response> NoBody(const Request& r) {
  if (!r.body.empty()) return Bad("this call takes no body");
  if (r.header("Content-Type") != nullptr) return Bad("no body, so no Content-Type");
  return std::nullopt;
}

// Counts the zero bits at the front of the text's SHA-256 digest. A digest starting 00 1F gives 8
// for the first byte and 3 for the second, so 11.
int ZeroBits(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  int bits = 0;
  for (unsigned int i = 0; i < size; ++i) {
    for (int b = 7; b >= 0; --b) {
      // The shift binds tighter than the &, so this tests bit b, highest first, and stops at the
      // first one set.
      if (digest[i] >> b & 1) return bits;
      ++bits;
    }
  }
  return bits;
}

// proof is optional here because the configuration decides whether it must be present; the sign-up
// handler enforces that.
const std::vector<Member> kSignupMembers = {
    {"username"}, {"display_name"}, {"password"}, {"email"}, {"birth_date"}, {"terms_version"},
    {"device_name"}, {"name_only", Type::boolean}, {"proof", Type::object, true},
};

// Decodes "%XX" escapes; false for a broken one.
bool Unescape(const std::string& in, std::string& out) {
  // Appends to out, so the caller passes an empty string. On failure out may hold the part decoded
  // so far.
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two characters must follow the percent sign: "ab%4" fails here, while "%41" passes.
    if (i + 2 >= in.size()) return false;
    int v = 0;
    for (int k = 1; k <= 2; ++k) {
      char c = in[i + k];
      // Makes room for the next digit: "41" gives 4, then 4 * 16 + 1 = 65, the letter A.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    out.push_back(static_cast<char>(v));
    // Together with the loop's own step this skips all three characters of the escape.
    i += 2;
  }
  return true;
}

}  // namespace

SignInRoutes::SignInRoutes(FakeService& service) : state_(std::make_shared<State>()) {
  // The handlers capture this copy and not the object itself, so they do not depend on its
  // lifetime.
  std::shared_ptr<State> s = state_;

  service.Route("GET", "/api/v1/hello", [s](const Request& r) {
    if (r.header("Authorization") != nullptr) return Bad("this call takes no token");
    if (auto fault = NoBody(r)) return *fault;
    // Configure may change the config while requests are being served, so even reads take the
    // lock.
    std::lock_guard lock(s->mu);
    return Json(200, json{{"name", "Fake"}, {"passkey_rp_id", s->config.passkey_rp_id}}.dump());
  });

  service.Route("POST", "/api/v1/auth/proof", [s](const Request& r) {
    if (r.header("Authorization") != nullptr) return Bad("this call takes no token");
    if (auto fault = NoBody(r)) return *fault;
    std::lock_guard lock(s->mu);
    // Hands out what a sign-up must solve: the challenge and the number of zero bits its hash
    // needs.
    return Json(200, json{{"challenge", s->config.challenge}, {"bits", s->config.proof_bits}}.dump());
  });

  // Register and invite joins share the sign-up checks.
  auto signup = [s](const Request& r, const std::string& invite) -> Response {
    auto checked = Body(r, false, kSignupMembers);
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    // A non-const copy, which the operator[] lookups below rely on.
    json body = std::get<json>(checked);
    std::lock_guard lock(s->mu);
    if (!DeviceNamed(body, s->config)) return Bad("wrong device name");
    // An empty invite means a plain registration. The invite route cannot pass one, as it demands
    // at least one character before "/join". A code is not used up, so several sign-ups can share
    // it.
    if (!invite.empty() && s->invites.count(invite) == 0) return ApiError(404, "unknown_invite", "unknown invite");
    if (s->config.proof_bits > 0) {
      // The order of these tests matters: operator[] adds a null for a missing key, which then
      // fails is_string and ends the condition. The size is compared last and so catches extra
      // members.
      auto proof = body.find("proof");
      if (proof == body.end() || !proof->is_object() || !(*proof)["challenge"].is_string() ||
          !(*proof)["nonce"].is_string() || proof->size() != 2) {
        return Bad("the sign-up check is missing");
      }
      std::string nonce = (*proof)["nonce"];
      if ((*proof)["challenge"] != s->config.challenge) return Bad("the sign-up check is for another challenge");
      // Each number has one accepted spelling: "0" and "70" pass, "07" and an empty nonce do not.
      if (nonce.empty() || nonce.find_first_not_of("0123456789") != std::string::npos ||
          (nonce.size() > 1 && nonce[0] == '0')) {
        return Bad("the nonce must be a decimal number");
      }
      // The hashed text is the challenge, a dot and the nonce. With proof_bits at 8 the first
      // digest byte must be zero, which takes about 256 tries on average; more zero bits than
      // asked also pass.
      if (ZeroBits(s->config.challenge + "." + nonce) < s->config.proof_bits) {
        return ApiError(403, "proof_failed", "the sign-up check failed");
      }
    } else if (body.contains("proof")) {
      // A client that sends a proof nobody asked for is told so, not silently accepted.
      return Bad("no sign-up check was asked for");
    }
    std::string user = body["username"];
    // Checked after the proof, so a taken name is reported only to a client that solved it.
    if (s->passwords.count(user) != 0) return ApiError(409, "username_taken", "username taken");
    s->passwords[user] = body["password"];
    return Signed(s->IssueLocked(user), user);
  };
  service.Route("POST", "/api/v1/auth/register", [signup](const Request& r) { return signup(r, ""); });
  service.Route("POST", "/api/v1/invites/*", [signup](const Request& r) {
    // The code must come as one escaped path segment.
    std::string rest = r.path().substr(std::string("/api/v1/invites/").size());
    const std::string tail = "/join";
    if (rest.size() <= tail.size() || rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0) {
      return ApiError(404, "not_found", "not found");
    }
    std::string raw = rest.substr(0, rest.size() - tail.size()), code;
    // The slash is looked for before decoding, so an escaped one may be part of the code while a
    // bare one is refused.
    if (raw.find('/') != std::string::npos || !Unescape(raw, code)) return Bad("the invite code is not one segment");
    return signup(r, code);
  });

  service.Route("POST", "/api/v1/auth/login", [s](const Request& r) -> Response {
    auto checked = Body(r, false, {{"username"}, {"password"}, {"device_name"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    json body = std::get<json>(checked);
    std::lock_guard lock(s->mu);
    if (!DeviceNamed(body, s->config)) return Bad("wrong device name");
    std::string user = body["username"];
    auto it = s->passwords.find(user);
    // An unknown user and a wrong password get the same answer, so the client cannot tell them
    // apart.
    if (it == s->passwords.end() || it->second != body["password"]) {
      return ApiError(401, "invalid_credentials", "wrong username or password");
    }
    // The password was right, but no token is issued yet; the ticket remembers the user for the
    // two-factor call.
    if (s->second_step.count(user) != 0) {
      std::string ticket = "ticket-" + user + "-" + std::to_string(s->tickets.size() + 1);
      s->tickets[ticket] = user;
      return Json(200, json{{"two_factor", {{"ticket", ticket}, {"methods", {"totp"}}}}}.dump());
    }
    return Signed(s->IssueLocked(user), user);
  });

  service.Route("POST", "/api/v1/auth/two-factor", [s](const Request& r) -> Response {
    auto checked = Body(r, false, {{"ticket"}, {"device_name"}, {"code", Type::string, true},
                                   {"recovery_code", Type::string, true}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    json body = std::get<json>(checked);
    // Equal means both or neither were sent; exactly one is wanted. Body cannot express this, so
    // both are optional in its list.
    if (body.contains("code") == body.contains("recovery_code")) return Bad("send a code or a recovery code");
    std::lock_guard lock(s->mu);
    if (!DeviceNamed(body, s->config)) return Bad("wrong device name");
    auto ticket = s->tickets.find(body["ticket"]);
    if (ticket == s->tickets.end()) return ApiError(401, "invalid_ticket", "the sign-in expired");
    bool right = body.contains("code") ? body["code"] == kSecondStepCode : body["recovery_code"] == kRecoveryCode;
    // A wrong code leaves the ticket in place, so the client can try again with it.
    if (!right) return ApiError(401, "invalid_code", "wrong code");
    // Copied before the erase, which invalidates the iterator. Erasing makes the ticket good for
    // one sign-in.
    std::string user = ticket->second;
    s->tickets.erase(ticket);
    return Signed(s->IssueLocked(user), user);
  });

  // Any address gets the same 204, whether or not an account exists; neither reset call touches
  // State.
  service.Route("POST", "/api/v1/auth/password-reset", [](const Request& r) -> Response {
    auto checked = Body(r, false, {{"email"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    return NoContent();
  });
  service.Route("POST", "/api/v1/auth/password-reset/confirm", [](const Request& r) -> Response {
    auto checked = Body(r, false, {{"email"}, {"code"}, {"password"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    // The code alone decides the answer; the email and the password only have to be strings.
    if (std::get<json>(checked)["code"] != kResetCode) return ApiError(400, "invalid_code", "wrong code");
    return NoContent();
  });

  service.Route("POST", "/api/v1/auth/google/start", [s](const Request& r) -> Response {
    auto checked = Body(r, false, {{"client"}, {"redirect_uri"}, {"state"}, {"code_challenge"}, {"login_hint"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    json body = std::get<json>(checked);
    std::lock_guard lock(s->mu);
    // As an identity provider's page: it carries the step's redirect, state and challenge.
    std::string url = s->config.google_url;
    // The configured address may already carry a query, in which case the parameters are joined
    // with "&".
    url += url.find('?') == std::string::npos ? "?" : "&";
    // Encoded, so that a redirect address with its own "&" or "?" stays one value.
    url += "redirect_uri=" + QueryValue(body["redirect_uri"]) + "&state=" + QueryValue(body["state"]) +
           "&code_challenge=" + QueryValue(body["code_challenge"]);
    return Json(200, json{{"url", url}}.dump());
  });
  service.Route("POST", "/api/v1/auth/google", [s](const Request& r) -> Response {
    auto checked = Body(r, false, {{"client"}, {"code"}, {"code_verifier"}, {"redirect_uri"}, {"device_name"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    json body = std::get<json>(checked);
    std::lock_guard lock(s->mu);
    if (!DeviceNamed(body, s->config)) return Bad("wrong device name");
    // One fixed code stands for a Google account that is already registered. Any other code leads
    // to the sign-up path, where the client must send the pending value back to the register call.
    if (body["code"] == kGoogleKnownCode) return Signed(s->IssueLocked("gina"), "gina");
    return Json(200, json{{"pending", kPendingRegistration}, {"email", "new@example.com"}}.dump());
  });
  service.Route("POST", "/api/v1/auth/google/register", [s](const Request& r) -> Response {
    auto checked = Body(r, false, {{"pending"}, {"invite"}, {"username"}, {"display_name"}, {"email"},
                                   {"birth_date"}, {"terms_version"}, {"device_name"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    json body = std::get<json>(checked);
    std::lock_guard lock(s->mu);
    if (!DeviceNamed(body, s->config)) return Bad("wrong device name");
    if (body["pending"] != kPendingRegistration) return ApiError(401, "invalid_pending", "the sign-up expired");
    std::string user = body["username"];
    // No password is stored for this user; the token is what the sign-up yields.
    return Signed(s->IssueLocked(user), user);
  });

  auto handoff = [s](const Request& r, bool account) -> Response {
    // Before the lock below, because UserOf locks the same mutex.
    std::optional<std::string> user = UserOf(r, *s);
    if (account && !user) return ApiError(401, "unauthorized", "unauthorized");
    // Only the account variant needs a token and a name. redirect_uri and state are not listed,
    // but any_strings lets them through.
    auto checked = Body(r, account, {{"purpose"}, {"name", Type::string, !account}}, /*any_strings=*/true);
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    json body = std::get<json>(checked);
    std::lock_guard lock(s->mu);
    // The page's token is the key of what a scripted browser needs to finish the step.
    char key[32];
    // The first key is "handoff-000000000001". Entries are never removed, so the count gives a new
    // key each time.
    std::snprintf(key, sizeof key, "handoff-%012zu", s->handoffs.size() + 1);
    // Both may be absent and are then stored as empty strings.
    s->handoffs[key] = {body.value("redirect_uri", ""), body.value("state", "")};
    std::string url = s->config.handoff_url;
    // The marker is 9 characters long: it is kept and whatever follows it is replaced by the key.
    // An address without the marker is returned as configured.
    if (size_t at = url.find("#passkey="); at != std::string::npos) url = url.substr(0, at + 9) + key;
    return Json(200, json{{"url", url}, {"pairing", s->config.pairing}}.dump());
  };
  // For tests: what the hand-off of that token received.
  service.Route("GET", "/test/passkey-handoffs/*", [s](const Request& r) -> Response {
    std::string key = r.path().substr(std::string_view("/test/passkey-handoffs/").size());
    std::lock_guard lock(s->mu);
    auto it = s->handoffs.find(key);
    if (it == s->handoffs.end()) return ApiError(404, "not_found", "no such hand-off");
    return Json(200, json{{"redirect_uri", it->second.first}, {"state", it->second.second}}.dump());
  });
  service.Route("POST", "/api/v1/auth/passkey/handoff", [handoff](const Request& r) { return handoff(r, false); });
  service.Route("POST", "/api/v1/account/passkeys/handoff", [handoff](const Request& r) { return handoff(r, true); });

  service.Route("POST", "/api/v1/auth/passkey/redeem", [s](const Request& r) -> Response {
    auto checked = Body(r, false, {{"code"}, {"code_verifier"}, {"device_name"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    json body = std::get<json>(checked);
    std::lock_guard lock(s->mu);
    if (!DeviceNamed(body, s->config)) return Bad("wrong device name");
    // Only the one fixed code signs in, as the user "pia"; code_verifier must be a string but its
    // value is not compared.
    if (body["code"] != kRedeemCode) return ApiError(401, "invalid_code", "the passkey sign-in expired");
    return Signed(s->IssueLocked("pia"), "pia");
  });

  service.Route("POST", "/api/v1/auth/logout", [s](const Request& r) -> Response {
    if (auto fault = NoBody(r)) return *fault;
    // The lock inside UserOf is released when it returns, so it can be taken again below.
    if (!UserOf(r, *s)) return ApiError(401, "unauthorized", "unauthorized");
    std::lock_guard lock(s->mu);
    // UserOf has shown that the header exists and starts with "Bearer ", so the dereference and
    // the cut at 7 hold.
    std::string token = r.header("Authorization")->substr(7);
    s->live.erase(token);
    s->ended.push_back(token);
    return NoContent();
  });

  service.Route("DELETE", "/api/v1/account", [s](const Request& r) -> Response {
    std::optional<std::string> user = UserOf(r, *s);
    if (!user) return ApiError(401, "unauthorized", "unauthorized");
    // The token was checked above; passing true only stops Body from refusing it.
    auto checked = Body(r, true, {{"password"}});
    if (auto* fault = std::get_if<Response>(&checked)) return *fault;
    std::lock_guard lock(s->mu);
    if (s->passwords[*user] != std::get<json>(checked)["password"]) {
      return ApiError(403, "wrong_password", "wrong password");
    }
    s->passwords.erase(*user);
    s->deleted.push_back(*user);
    // Signs the user out everywhere, not just on the token used for this call.
    for (auto it = s->live.begin(); it != s->live.end();) {
      if (it->second == *user) {
        // The key is copied before erase destroys it; erase then returns the next entry, so the
        // loop must not step again.
        s->ended.push_back(it->first);
        it = s->live.erase(it);
      } else {
        ++it;
      }
    }
    return NoContent();
  });
}

// Runs change while holding the lock, so the callback must not call back into this object or it
// would deadlock.
void SignInRoutes::Configure(const std::function<void(Config&)>& change) {
  std::lock_guard lock(state_->mu);
  change(state_->config);
}

void SignInRoutes::AddAccount(std::string username, std::string password, bool second_step) {
  std::lock_guard lock(state_->mu);
  // Uses username before the next line moves it away. Adding a name again replaces its password.
  if (second_step) state_->second_step.insert(username);
  state_->passwords[std::move(username)] = std::move(password);
}

void SignInRoutes::AddInvite(std::string code) {
  std::lock_guard lock(state_->mu);
  state_->invites.insert(std::move(code));
}

// Tells whose token this is while it is signed in; nothing for an ended or unknown one.
std::optional<std::string> SignInRoutes::LiveUser(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->live.find(token);
  if (it == state_->live.end()) return std::nullopt;
  return it->second;
}

// A copy taken under the lock, in the order of issue, with ended tokens included.
std::vector<std::string> SignInRoutes::Tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->tokens;
}

// In the order they ended, by logout or with their account.
std::vector<std::string> SignInRoutes::EndedTokens() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

std::vector<std::string> SignInRoutes::Deleted() const {
  std::lock_guard lock(state_->mu);
  return state_->deleted;
}

}  // namespace orvy::fake
