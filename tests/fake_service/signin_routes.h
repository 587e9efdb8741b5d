// The sign-up, sign-in and account routes of the fake service, over a few accounts.
// Every route checks what the client sent: the method, a bearer token only where one
// belongs, a JSON body with exactly the expected members and types, and a sign-up check
// that really has its zero bits. Anything else gets 400 {"code": "bad_request"} with a
// message naming what was wrong, so a client fault shows up as that error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"

namespace orvy::fake {

class SignInRoutes {
 public:
  struct Config {
    int64_t proof_bits = 0;  // 0 asks for no sign-up check
    std::string challenge = "fake-challenge";
    std::string passkey_rp_id = "orvy.example";
    std::string google_url = "https://accounts.google.com/o/oauth2/v2/auth?client_id=fake";
    std::string handoff_url = "https://orvy.example/#passkey=abcdefghijklmnopqrstuvwxyz";
    std::string pairing = "K7M2QX";
    // What every sign-in must call the device; empty takes any name but an empty one.
    std::string device_name;
  };

  // Codes the routes accept.
  static constexpr const char* kSecondStepCode = "123456";
  static constexpr const char* kRecoveryCode = "recover-me";
  static constexpr const char* kResetCode = "R3SET";
  static constexpr const char* kGoogleKnownCode = "google-known";  // signs in "gina"
  static constexpr const char* kPendingRegistration = "pending-1";  // any other Google code
  static constexpr const char* kRedeemCode = "redeem-ok";           // signs in "pia"

  // Registers the routes on the service; they live as long as the service.
  explicit SignInRoutes(FakeService& service);

  void Configure(const std::function<void(Config&)>& change);
  void AddAccount(std::string username, std::string password, bool second_step = false);
  void AddInvite(std::string code);

  // The account a token signs in, while it is live (handed out, not ended); else nothing.
  std::optional<std::string> LiveUser(const std::string& token) const;
  // The tokens handed out so far, in order, and those ended by a logout or deletion.
  std::vector<std::string> Tokens() const;
  std::vector<std::string> EndedTokens() const;
  // The accounts deleted so far.
  std::vector<std::string> Deleted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvy::fake
