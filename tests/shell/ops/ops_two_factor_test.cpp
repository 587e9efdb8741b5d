// Second steps and their management against the fake chat service: each row as the service
// saw it, the one rule for naming a code, and the recovery codes saved through the
// FakeDesktop's save dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ops_fixture.h"
#include "platform/fake_desktop.h"

namespace orvy::shell::ops {
namespace {

namespace fs = std::filesystem;

// Checks the account's second-step operations in two ways: as requests that the service records,
// and as a recovery code file written to disk without a request. The constructor sets the
// service's answer and points ctx_.save_file at the fake desktop, so an operation that asks for a
// save path gets whatever the test queued with AnswerSaveDialog. That answer must be queued before
// Call, because the dialog is asked during the call.
class OpsTwoFactor : public OpsFixture, public ::testing::Test {
 protected:
  OpsTwoFactor() : desktop_(platform::AppOptions{}) {
    AnswerEveryRequest();
    ctx_.save_file = [this](const platform::SaveDialogOptions& o) { return desktop_.SaveFile(o); };
  }
  platform::FakeDesktop desktop_;
};

// The match on "recovery" is case-sensitive, and any other kind listed here, "Recovery" included,
// sends the value as code. The value itself goes out as typed, so " 123 456 " keeps its spaces,
// unlike an invite code in JoinGuild. Operations without arguments send no body even with POST,
// where LeaveGuild sends {}.
TEST_F(OpsTwoFactor, RowsAsTheServiceSeesThem) {
  Check({
      {"TwoFactor", "[]", "GET", "/api/v1/account/two-factor", kNoBody, kAnswer},
      // Only "recovery", exactly so, names a recovery code.
      {"ConfirmSecondStep", R"(["recovery", "ab-cd"])", "POST", "/api/v1/account/two-factor/confirm",
       R"({"recovery_code":"ab-cd"})", kAnswer},
      {"ConfirmSecondStep", R"(["Recovery", "ab-cd"])", "POST", "/api/v1/account/two-factor/confirm",
       R"({"code":"ab-cd"})", kAnswer},
      {"ConfirmSecondStep", R"(["code", " 123 456 "])", "POST", "/api/v1/account/two-factor/confirm",
       R"({"code":" 123 456 "})", kAnswer},
      {"StartTOTP", "[]", "POST", "/api/v1/account/totp", kNoBody, kAnswer},
      {"ConfirmTOTP", R"(["123456"])", "POST", "/api/v1/account/totp/confirm", R"({"code":"123456"})", kAnswer},
      {"RemoveTOTP", "[]", "DELETE", "/api/v1/account/totp", kNoBody, kAnswer},
      {"RenamePasskey", R"(["a/b?c", "Work key"])", "PATCH", "/api/v1/account/passkeys/a%2Fb%3Fc",
       R"({"name":"Work key"})", kAnswer},
      {"RemovePasskey", R"(["7"])", "DELETE", "/api/v1/account/passkeys/7", kNoBody, kAnswer},
      {"NewRecoveryCodes", "[]", "POST", "/api/v1/account/recovery-codes", kNoBody, kAnswer},
      {"TurnOffTwoFactor", "[]", "DELETE", "/api/v1/account/two-factor", kNoBody, kAnswer},
      {"AdminTwoFactor", R"(["ada lovelace@x.org&y=1"])", "GET",
       "/api/v1/admin/two-factor?q=ada+lovelace%40x.org%26y%3D1", kNoBody, kAnswer},
      {"AdminTwoFactor", R"([""])", "GET", "/api/v1/admin/two-factor?q=", kNoBody, kAnswer},
      {"AdminTwoFactorOff", R"(["9", "lost phone"])", "DELETE", "/api/v1/admin/two-factor/9",
       R"({"reason":"lost phone"})", kNone},
      {"GoogleDisconnect", R"(["pw"])", "DELETE", "/api/v1/account/google", R"({"password":"pw"})", kAnswer},
      {"ConfirmPassword", R"(["pw"])", "POST", "/api/v1/account/confirm", R"({"password":"pw"})", kAnswer},
  });
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty text.
std::string SlurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(OpsTwoFactor, SaveRecoveryCodesWritesTheTextUnchanged) {
  // Mixed CRLF and LF line ends, a three-byte UTF-8 character and no final newline: converting
  // line ends, re-encoding or adding a newline would each break the comparison.
  const std::string text = "Orvy recovery codes\r\nKeep them safe.\n\naaaa-bbbb\ncccc-dddd\n\xE2\x80\x99";
  fs::path file = tmp_.path() / "codes.txt";
  {
    // The inner block closes the stream, so the old text is on disk before the operation runs.
    std::ofstream old(file);
    old << "older codes, longer than the new ones so that a rewrite in place would leave a tail behind them";
  }
  ::chmod(file.c_str(), 0644);
  desktop_.AnswerSaveDialog(file.string());
  // The text goes through the JSON writer because raw line breaks are not allowed inside a JSON
  // string.
  Result<std::string> r = Call("SaveRecoveryCodes", Json::array({text}).dump());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "true");
  EXPECT_EQ(SlurpFile(file), text);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits. The file existed with 0644, so 0600 proves that saving
  // over an old file also takes away access for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<platform::SaveDialogOptions> asked = desktop_.save_dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].file_name, "orvy-recovery-codes.txt");
  EXPECT_TRUE(asked[0].create_folders);
  // The codes are only written locally; no request may carry them.
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(OpsTwoFactor, SaveRecoveryCodesCancelledRefusedOrTooEarly) {
  // Exactly one of result and error is filled in a case, and an empty error means that the call
  // should succeed.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string result;  // "" when an error is expected
    std::string error;   // a part of it
  };
  fs::path dir = tmp_.path() / "a folder";
  fs::create_directories(dir);
  // The order matters: the last case removes the save function and nothing puts it back, so a case
  // added after it would fail with the same error. Cancelling is not an error; it returns false,
  // where a finished save returns true.
  std::vector<Case> cases = {
      {"cancelled", [&] { desktop_.AnswerSaveDialog(std::string()); }, "false", ""},
      {"a folder", [&] { desktop_.AnswerSaveDialog(dir.string()); }, "", "Is a directory"},
      {"dialog error", [&] { desktop_.AnswerSaveDialog(Error("the dialog broke")); }, "", "the dialog broke"},
      {"no desktop", [&] { ctx_.save_file = nullptr; }, "", "the app is not ready yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Result<std::string> r = Call("SaveRecoveryCodes", R"(["aaaa-bbbb"])");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  // The failed save must leave nothing inside the chosen folder.
  EXPECT_TRUE(fs::is_empty(dir));
  // Counting the parent as well catches a temporary file left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1) << "only the folder";
}

}  // namespace
}  // namespace orvy::shell::ops
