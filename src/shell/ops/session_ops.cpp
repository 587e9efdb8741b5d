// The session itself: the sign-in calls and their second step (each names the server the user
// typed and sends this device's name), log-out, a fresh gateway and the current server.
#include <map>

#include "common/platform_info.h"
#include "core/core.h"
#include "core/json.h"
#include "shell/ops/binder.h"
#include "shell/ops/second_step.h"

namespace orvy::shell::ops {

// The page's sign-up object: "username", "display_name", "password", "email",
// "birth_date", "terms_version" (texts) and "name_only" (boolean).
template <>
struct PageType<core::Signup> {
  static constexpr std::string_view kName = "Signup";
  // Lets an operation take a core::Signup as a parameter. C++ wants the specialization declared
  // before its first use, so it has to stay above the Bind calls that take one.
  static Result<core::Signup> Read(const Json& v) {
    if (!v.is_object()) return MustBe("a Signup object");
    // The decoder works on JSON text, so the object is written out again first. The field rules
    // thus stay in core and are not repeated here.
    Result<core::Signup> s = core::DecodeSignup(core::Dump(v));
    // The decoder's own message is kept behind the prefix, so the page can see what was wrong with
    // the object.
    if (!s.ok()) return Error("must be a Signup: " + s.error().text());
    return s;
  }
};

// Registers the session operations. The names listed in each Bind stand in the same order as the
// lambda's parameters after the context, and many of those are plain strings, so the compiler
// would not notice two that were swapped.
void AddSessionOperations(Registry& r) {
  r.Add(Bind("Hello", {"server"}, "the greeting of that server (Core.Hello)", "answer",
             [](const Context& c, std::string server) { return AsAnswer(c.core->Hello(server)); }));
  r.Add(Bind("Register", {"server", "signup"}, "sign-up on that server (Core.Register) with this device's name",
             "answer; the session is adopted",
             [](const Context& c, std::string server, core::Signup signup) {
               return AsAnswer(c.core->Register(server, signup, platform_info::kDeviceName));
             }));
  r.Add(Bind("Login", {"server", "username", "password"},
             "sign-in on that server (Core.Login) with this device's name", "answer; the session is adopted",
             [](const Context& c, std::string server, std::string username, std::string password) {
               return AsAnswer(c.core->Login(server, username, password, platform_info::kDeviceName));
             }));
  r.Add(Bind("JoinInvite", {"server", "code", "signup"},
             "sign-up through an invite on that server (Core.JoinInvite) with this device's name",
             "answer; the session is adopted",
             [](const Context& c, std::string server, std::string code, core::Signup signup) {
               return AsAnswer(c.core->JoinInvite(server, code, signup, platform_info::kDeviceName));
             }));
  // The second step of a sign-in, against the server the sign-in used.
  r.Add(Bind("SecondStep", {"server", "ticket", "method", "code"},
             "the second step of a sign-in on that server (Core.SecondStep) with this device's name: "
             "\"recovery_code\" when the method is \"recovery\", else \"code\"",
             "answer; the session is adopted",
             [](const Context& c, std::string server, std::string ticket, std::string method, std::string code) {
               // One entry is sent, its key chosen by an exact match: "recovery" gives
               // {"recovery_code": code}, while "Recovery" or an empty method gives {"code":
               // code}.
               std::map<std::string, std::string> fields{{SecondStepKey(method), code}};
               return AsAnswer(c.core->SecondStep(server, ticket, fields, platform_info::kDeviceName));
             }));
  // Here server, pending and invite are all strings, so their order must agree in the name list,
  // the parameters and the call to the core.
  r.Add(Bind("GoogleRegister", {"server", "pending", "invite", "signup"},
             "Google registration on that server (Core.GoogleRegister) with this device's name",
             "answer; the session is adopted",
             [](const Context& c, std::string server, std::string pending, std::string invite, core::Signup signup) {
               return AsAnswer(c.core->GoogleRegister(server, pending, invite, signup, platform_info::kDeviceName));
             }));
  // The lambda returns no value, so the page learns nothing about how the call went. The same
  // holds for Reconnect below.
  r.Add(Bind("Logout", {}, "ends the session (Core.Logout)", "nothing",
             [](const Context& c) { c.core->Logout(); }));
  r.Add(Bind("Reconnect", {}, "stops any gateway loop and starts a new one (Core.StartGateway)", "nothing",
             [](const Context& c) { c.core->StartGateway(); }));
  // The URL is returned directly and not through AsAnswer, since it is plain text held by the core
  // and not a service's answer.
  r.Add(Bind("ServerURL", {}, "the current server's base URL, empty when none is set", "text",
             [](const Context& c) { return c.core->BaseURL(); }));
}

}  // namespace orvy::shell::ops
