// Second steps and their management: confirming an account change, the authenticator app,
// passkey names, recovery codes and their saving, two-factor sign-in off (also by an
// administrator), and the account's link to Google that needs no browser.
#include "core/core.h"
#include "shell/ops/binder.h"
#include "shell/ops/rest_row.h"
#include "shell/ops/save_file.h"
#include "shell/ops/second_step.h"

namespace orvy::shell::ops {

// Most operations here are plain REST rows. Two are bound by hand: ConfirmSecondStep, whose body
// field depends on an argument, and SaveRecoveryCodes, which writes a local file and sends no
// request.
void AddTwoFactorOperations(Registry& r) {
  r.Add(Compile(Rest("TwoFactor", {}, "GET", "/api/v1/account/two-factor").Answer()));
  r.Add(Bind("ConfirmSecondStep", {"method", "code"},
             "POST /api/v1/account/two-factor/confirm {\"recovery_code\"} when the method is \"recovery\", "
             "else {\"code\"}",
             "answer", [](const Context& c, std::string method, std::string code) {
               // The field name is computed, which a fixed row cannot express. The doubled braces
               // hold one name and value pair, so the JSON becomes an object: method "recovery"
               // with code "abc" gives {"recovery_code": "abc"}.
               return AsAnswer(c.core->REST("POST", "/api/v1/account/two-factor/confirm",
                                            Json{{SecondStepKey(method), code}}));
             }));
  // Takes no input; the code the user then reads from the app goes to ConfirmTOTP on the path
  // below this one.
  r.Add(Compile(Rest("StartTOTP", {}, "POST", "/api/v1/account/totp").Answer()));
  r.Add(Compile(Rest("ConfirmTOTP", {Text("code")}, "POST", "/api/v1/account/totp/confirm").Object({F("code")}).Answer()));
  r.Add(Compile(Rest("RemoveTOTP", {}, "DELETE", "/api/v1/account/totp").Answer()));
  r.Add(Compile(Rest("RenamePasskey", {Id("id"), Text("name")}, "PATCH", "/api/v1/account/passkeys/{id}")
                    .Object({F("name")})
                    .Answer()));
  r.Add(Compile(Rest("RemovePasskey", {Id("id")}, "DELETE", "/api/v1/account/passkeys/{id}").Answer()));
  r.Add(Compile(Rest("NewRecoveryCodes", {}, "POST", "/api/v1/account/recovery-codes").Answer()));
  r.Add(Compile(Rest("TurnOffTwoFactor", {}, "DELETE", "/api/v1/account/two-factor").Answer()));
  // The page composes the whole text; it is written as it came.
  r.Add(Bind("SaveRecoveryCodes", {"text"},
             "the save dialog proposing \"orvy-recovery-codes.txt\", then the text replaces the chosen file (mode "
             "0600)",
             "boolean: false when the dialog was cancelled",
             [](const Context& c, std::string text) { return SaveToFile(c, "orvy-recovery-codes.txt", text); }));
  // The query is written even when q is empty, unlike the optional "after" of StageAudience.
  r.Add(Compile(
      Rest("AdminTwoFactor", {Text("q")}, "GET", "/api/v1/admin/two-factor").Query(QMark::always, {Q("q")}).Answer()));
  // The user is named in the path and the reason in the body, so this DELETE carries a JSON
  // object.
  r.Add(Compile(Rest("AdminTwoFactorOff", {Id("user"), Text("reason")}, "DELETE", "/api/v1/admin/two-factor/{user}")
                    .Object({F("reason")})
                    .None()));

  // The password is a body field even though the method is DELETE, which keeps it out of the URL.
  r.Add(Compile(Rest("GoogleDisconnect", {Text("password")}, "DELETE", "/api/v1/account/google")
                    .Object({F("password")})
                    .Answer()));
  r.Add(Compile(
      Rest("ConfirmPassword", {Text("password")}, "POST", "/api/v1/account/confirm").Object({F("password")}).Answer()));
}

}  // namespace orvy::shell::ops
