// Google and passkey sign-ins in the user's browser: one browser step per kind at a time,
// the pairing code shown while a passkey step waits, and the page operations that start,
// finish and cancel the steps.
//
// Nothing of a step (its code, state, verifier or the page it opens) is ever logged.
#include <array>
#include <utility>
#include <vector>

#include "common/platform_info.h"
#include "core/json.h"
#include "shell/app.h"
#include "shell/signin/browser_step.h"
#include "shell/ops/binder.h"

namespace orvy::shell {

namespace {

const char* CancelText(StepKind kind) {
  return kind == StepKind::google ? "google sign-in cancelled" : "passkey cancelled";
}

}  // namespace

std::shared_ptr<StepSignal>& App::SlotOf(StepKind kind) {
  return kind == StepKind::google ? google_step_ : passkey_step_;
}

// The step is in its slot before the service is asked for the page, so a cancel (or a newer
// step of its kind) pressed while that request runs ends it before any browser opens. An
// earlier step of the kind is cancelled once this one's start has returned: its pairing code
// is then already replaced on screen.
Result<App::StepCode> App::LoopbackCode(StepKind kind, const StartFn& start) {
  Result<std::string> state = RandomURLText(16);
  if (!state.ok()) return state.error();
  auto signal = std::make_shared<StepSignal>();
  auto listener = LoopbackListener::Open({kind, *state, [this] { return core_->Language(); }, signal});
  if (!listener.ok()) return listener.error();
  std::shared_ptr<StepSignal> earlier;
  {
    std::lock_guard lock(mu_);
    earlier = std::exchange(SlotOf(kind), signal);
    if (steps_closed_) signal->Cancel();
  }
  const std::string redirect = (*listener)->redirect();

  Result<std::string> outcome = [&]() -> Result<std::string> {
    Result<std::string> url = start(redirect, *state);
    if (earlier) earlier->Cancel();
    if (!url.ok()) return url.error();
    if (!url->starts_with("https://")) return Error("unexpected server response");
    if (signal->cancelled()) return Error(CancelText(kind));
    // A browser that does not start leaves the step waiting for a cancel or the deadline.
    if (ops_ctx_.open_external) (void)ops_ctx_.open_external(*url);
    std::optional<std::string> code = signal->Wait(std::chrono::steady_clock::now() + browser_wait_);
    if (!code) return Error(CancelText(kind));
    ShowMain();
    if (code->empty()) return Error(CancelText(kind));
    return std::move(*code);
  }();

  // The listener's open connections get their grace on a task of their own.
  Go([l = *listener] { l->Shutdown(); });
  signal->Cancel();
  {
    std::lock_guard lock(mu_);
    if (SlotOf(kind) == signal) SlotOf(kind).reset();
  }
  if (!outcome.ok()) return outcome.error();
  return StepCode{std::move(*outcome), redirect};
}

void App::CloseSteps() {
  std::lock_guard lock(mu_);
  steps_closed_ = true;
  for (const auto& step : {google_step_, passkey_step_}) {
    if (step) step->Cancel();
  }
}

void App::CancelStep(StepKind kind) {
  std::lock_guard lock(mu_);
  if (const auto& step = SlotOf(kind)) step->Cancel();
}

Result<core::GoogleCode> App::GoogleCode(const std::string& server, const std::string& login_hint) {
  Result<ProofKey> key = NewProofKey();
  if (!key.ok()) return key.error();
  Result<StepCode> step = LoopbackCode(StepKind::google, [&](const std::string& redirect, const std::string& state) {
    return core_->GoogleStart(server, "desktop", redirect, state, key->challenge, login_hint);
  });
  if (!step.ok()) return step.error();
  return core::GoogleCode{"desktop", std::move(step->code), key->verifier, std::move(step->redirect)};
}

Result<App::PasskeyCode> App::PasskeyStep(const HandoffFn& handoff) {
  Result<ProofKey> key = NewProofKey();
  if (!key.ok()) return key.error();
  std::string pairing;
  Result<StepCode> step = LoopbackCode(StepKind::passkey, [&](const std::string& redirect, const std::string& state) {
    Result<core::Handoff> h =
        handoff({{"redirect_uri", redirect}, {"state", state}, {"code_challenge", key->challenge}});
    if (!h.ok()) return Result<std::string>(h.error());
    pairing = h->pairing;
    ShowPairing(pairing);
    return Result<std::string>(h->url);
  });
  HidePairing(pairing);
  if (!step.ok()) return step.error();
  return PasskeyCode{std::move(step->code), key->verifier};
}

void App::ShowPairing(const std::string& code) {
  {
    std::lock_guard lock(mu_);
    pairing_ = code;
  }
  EmitEvent("passkey:pair", Json(code));
}

// A step that ends after a newer one showed its code leaves that code on screen.
void App::HidePairing(const std::string& code) {
  bool cleared = false;
  {
    std::lock_guard lock(mu_);
    if (!code.empty() && pairing_ == code) {
      pairing_.clear();
      cleared = true;
    }
  }
  if (cleared) EmitEvent("passkey:pair", Json(""));
}

// ---- The page operations

namespace {

using ops::AsAnswer;
using ops::RawJSON;
using ops::ToPage;

Json GoogleBody(const core::GoogleCode& g) {
  return Json{{"client", g.client}, {"code", g.code}, {"code_verifier", g.codeVerifier}, {"redirect_uri", g.redirectURI}};
}

// An operation of text arguments, named in `names` ("server, ticket").
template <size_t N, class F>
void AddTexts(Operations& ops, const char* name, const char* names, std::string does, std::string result, F fn) {
  std::vector<std::string> shape{std::string("args: ") + (N == 0 ? "none" : std::string(names) + " (text)"),
                                 std::move(does), "result: " + std::move(result)};
  ops.Add(name, [name, fn](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs(name, args, N));
    std::array<std::string, N> texts;
    for (size_t i = 0; i < N; ++i) {
      Result<std::string> t = TextArg(name, args, i);
      if (!t.ok()) return t.error();
      texts[i] = std::move(*t);
    }
    return ToPage(fn(app, texts));
  }, std::move(shape));
}

// The account passkey step: "add" with a name, "confirm" with "".
Result<RawJSON> AccountPasskey(App& app, const std::string& purpose, const std::string& name) {
  Result<App::PasskeyCode> step = app.PasskeyStep([&](std::map<std::string, std::string> fields) {
    fields["purpose"] = purpose;
    fields["name"] = name;
    return app.core().AccountHandoff(fields);
  });
  if (!step.ok()) return step.error();
  return AsAnswer(app.core().REST("POST", "/api/v1/account/passkeys/redeem",
                                  Json{{"code", step->code}, {"code_verifier", step->verifier}}));
}

// A passkey sign-in (or its second step) on the page's server.
Result<RawJSON> PasskeySignIn(App& app, const std::string& server, std::map<std::string, std::string> keys) {
  Result<App::PasskeyCode> step = app.PasskeyStep([&](std::map<std::string, std::string> fields) {
    fields.merge(keys);
    return app.core().PasskeyHandoff(server, fields);
  });
  if (!step.ok()) return step.error();
  return AsAnswer(app.core().PasskeyRedeem(server, step->code, step->verifier, platform_info::kDeviceName));
}

}  // namespace

void AddBrowserSignInOperations(Operations& ops) {
  using T1 = std::array<std::string, 1>;
  using T2 = std::array<std::string, 2>;
  AddTexts<1>(ops, "GoogleSignIn", "server",
              "a Google step in the browser against that server, then its code (Core.GoogleSignIn) with this "
              "device's name",
              "answer; the session is adopted when it holds a token", [](App& app, const T1& a) -> Result<RawJSON> {
    Result<core::GoogleCode> g = app.GoogleCode(a[0], "");
    if (!g.ok()) return g.error();
    return AsAnswer(app.core().GoogleSignIn(a[0], *g, platform_info::kDeviceName));
  });
  AddTexts<1>(ops, "GoogleConnect", "pending",
              "POST /api/v1/account/google {\"pending\"}; without a pending value a Google step on the current "
              "server first, then {\"client\", \"code\", \"code_verifier\", \"redirect_uri\"}",
              "answer", [](App& app, const T1& a) -> Result<RawJSON> {
    if (!a[0].empty()) return AsAnswer(app.core().REST("POST", "/api/v1/account/google", Json{{"pending", a[0]}}));
    Result<core::GoogleCode> g = app.GoogleCode(app.core().BaseURL(), "");
    if (!g.ok()) return g.error();
    return AsAnswer(app.core().REST("POST", "/api/v1/account/google", GoogleBody(*g)));
  });
  AddTexts<1>(ops, "GoogleConfirm", "login_hint",
              "a Google step on the current server with the login hint, then POST /api/v1/account/google/confirm "
              "{\"client\", \"code\", \"code_verifier\", \"redirect_uri\"}",
              "answer", [](App& app, const T1& a) -> Result<RawJSON> {
    Result<core::GoogleCode> g = app.GoogleCode(app.core().BaseURL(), a[0]);
    if (!g.ok()) return g.error();
    return AsAnswer(app.core().REST("POST", "/api/v1/account/google/confirm", GoogleBody(*g)));
  });
  AddTexts<0>(ops, "GoogleCancel", "", "cancels the running Google step, if any", "none", [](App& app, const std::array<std::string, 0>&) {
    app.CancelStep(StepKind::google);
    return Ok();
  });
  AddTexts<1>(ops, "PasskeySignIn", "server",
              "a passkey step (hand-off purpose \"signin\") on that server, then its code redeemed there "
              "(Core.PasskeyRedeem) with this device's name",
              "answer; the session is adopted", [](App& app, const T1& a) { return PasskeySignIn(app, a[0], {{"purpose", "signin"}}); });
  AddTexts<2>(ops, "PasskeySecondStep", "server, ticket",
              "as PasskeySignIn, with purpose \"second\" and the ticket in the hand-off",
              "answer; the session is adopted", [](App& app, const T2& a) {
    return PasskeySignIn(app, a[0], {{"purpose", "second"}, {"ticket", a[1]}});
  });
  AddTexts<1>(ops, "AddPasskey", "name",
              "an account passkey step (purpose \"add\", the name) on the current server, then POST "
              "/api/v1/account/passkeys/redeem {\"code\", \"code_verifier\"}",
              "answer", [](App& app, const T1& a) { return AccountPasskey(app, "add", a[0]); });
  AddTexts<0>(ops, "PasskeyConfirm", "",
              "as AddPasskey, with purpose \"confirm\" and an empty name", "answer", [](App& app, const std::array<std::string, 0>&) { return AccountPasskey(app, "confirm", ""); });
  AddTexts<0>(ops, "PasskeyCancel", "", "cancels the running passkey step, if any", "none", [](App& app, const std::array<std::string, 0>&) {
    app.CancelStep(StepKind::passkey);
    return Ok();
  });
}

}  // namespace orvy::shell
