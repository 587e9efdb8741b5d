// The account, engineering, link and flair operations that do more than one row: their
// forwarding to the Core, their refusals, the export to a file through the FakeDesktop's save
// dialog, and the links that may leave the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/build_settings.h"
#include "fake_service/answers.h"
#include "ops_fixture.h"
#include "platform/fake_desktop.h"
#include "shell/ops/links.h"

#include <re2/re2.h>

namespace orvy::shell::ops {
namespace {

namespace fs = std::filesystem;

// Runs the local operations through Call, with a fake chat service for requests, a FakeDesktop for
// the save dialog and recorders for links and app windows. The tests judge an operation by what
// leaves it: a file's bytes and mode, a request's target and body, or an address handed to the
// desktop. Hooks in the context are swapped in the middle of a test to bring on failures, and
// dialog answers are set before the call that asks for them. Where cases share a recorder, it is
// cleared first so that a case sees only its own entries.
class OpsLocal : public OpsFixture, public ::testing::Test {
 protected:
  OpsLocal() : desktop_(platform::AppOptions{}) {
    ctx_.save_file = [this](const platform::SaveDialogOptions& o) { return desktop_.SaveFile(o); };
  }
  platform::FakeDesktop desktop_;
};

// Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which then fails against the expected data.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the shell's `date` says today, as the proposed file name.
std::string DateFileName() {
  // The expected name comes from another program, so the operation's own date formatting is not
  // checked against itself. %F is year-month-day: 2 January 2000 gives orvy-data-2000-01-02.json.
  FILE* p = ::popen("date +orvy-data-%F.json", "r");
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // date ends its output with a newline, which is not part of the name and is taken off below.
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(OpsLocal, ExportAccountReplacesTheChosenFileWithTheAnswer) {
  const std::string data = R"({"user": {"id": "1"}, "messages": []})";
  svc_.Route("GET", "/api/v1/account/export", [&](const fake::Request&) { return fake::Json(200, data); });
  fs::path dir = tmp_.path() / "exports";
  fs::create_directories(dir);
  fs::path file = dir / "mine.json";
  {
    // The old content is longer than the new, so overwriting in place without truncating would
    // leave a tail and fail the comparison with data.
    std::ofstream old(file);
    old << "an older export that is longer than the new one, to show that nothing of it stays behind";
  }
  ::chmod(file.c_str(), 0644);

  desktop_.AnswerSaveDialog(file.string());
  Result<std::string> r = Call("ExportAccount", "[]");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The result is JSON text: true when a file was written, false when the dialog was cancelled.
  EXPECT_EQ(*r, "true");
  EXPECT_EQ(Slurp(file), data);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file replaced had mode 0644, so 0600 shows that the export sets its own owner-only mode
  // rather than keeping the old one. The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file stays";

  std::vector<platform::SaveDialogOptions> asked = desktop_.save_dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].file_name, DateFileName());
  EXPECT_TRUE(asked[0].create_folders);
}

// The steps share one FakeDesktop, so its dialog count runs on: the cancelled, folder and
// broken-dialog calls make three. The last two calls stop before the dialog, and the count must
// still be 3.
TEST_F(OpsLocal, ExportAccountCancelledOrRefusedWritesNothing) {
  svc_.Route("GET", "/api/v1/account/export", [](const fake::Request&) { return fake::Json(200, "{}"); });
  fs::path dir = tmp_.path() / "exports";
  fs::create_directories(dir / "a folder");

  // Cancelled: false, no error; the export was asked for all the same.
  desktop_.AnswerSaveDialog(std::string());
  Result<std::string> r = Call("ExportAccount", "[]");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "false");
  EXPECT_EQ(svc_.Requests().size(), 1u);

  // A chosen path that is a folder: the file system's error reaches the page, and nothing is
  // left beside it.
  desktop_.AnswerSaveDialog((dir / "a folder").string());
  r = Call("ExportAccount", "[]");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("Is a directory"), std::string::npos) << r.error().text();
  // The one entry is the chosen folder itself; a temporary file left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir / "a folder"));

  // The dialog's own failure is the page's error.
  desktop_.AnswerSaveDialog(Error("the dialog broke"));
  r = Call("ExportAccount", "[]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the dialog broke");

  // Without a desktop: after the request, before any dialog.
  ctx_.save_file = nullptr;
  svc_.ClearRequests();
  r = Call("ExportAccount", "[]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the app is not ready yet");
  EXPECT_EQ(svc_.Requests().size(), 1u);
  EXPECT_EQ(desktop_.save_dialogs().size(), 3u);

  // A failed request: its error, and no dialog.
  svc_.Route("GET", "/api/v1/account/export", [](const fake::Request&) { return fake::ApiError(403, "no", "no"); });
  // The dialog is put back before the failing request. Without it, an unchanged count of dialogs
  // would prove nothing about the order of the steps.
  ctx_.save_file = [this](const platform::SaveDialogOptions& o) { return desktop_.SaveFile(o); };
  r = Call("ExportAccount", "[]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no");
  EXPECT_EQ(desktop_.save_dialogs().size(), 3u);
}

TEST_F(OpsLocal, AccountForwarders) {
  svc_.Route("*", "/api/v1/*", [](const fake::Request&) { return fake::Json(200, R"({"ok": true})"); });
  // An empty target marks the password reset cases. For these, body is not the whole request body
  // but one value searched for with its quotes, so " 123456 " passes only if it was sent as
  // "123456" with no blanks left inside.
  struct Want {
    std::string op, args, method, target, body, result;
  };
  // The reset operations take the server as their first argument, here the fake's own address.
  // They return an empty result even though the route answers with a body.
  const std::string s = svc_.url();
  for (const Want& w : std::vector<Want>{
           {"SetBirthDate", R"(["2000-01-02", "pw"])", "PUT", "/api/v1/account/birth-date",
            R"({"birth_date":"2000-01-02","password":"pw"})", R"({"ok": true})"},
           {"RequestPasswordReset", Json::array({s, " a@b.c\n"}).dump(), "POST", "", "a@b.c", ""},
           {"ConfirmPasswordReset", Json::array({s, " a@b.c ", " 123456 ", " new pw "}).dump(), "POST", "", "123456",
            ""},
       }) {
    SCOPED_TRACE(w.op);
    svc_.ClearRequests();
    Result<std::string> r = Call(w.op, w.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, w.result);
    std::vector<fake::Request> seen = svc_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, w.method);
    if (!w.target.empty()) {
      EXPECT_EQ(seen[0].target, w.target);
      EXPECT_EQ(seen[0].body, w.body);
    } else {
      // Trimmed on the way.
      EXPECT_NE(seen[0].body.find("\"" + w.body + "\""), std::string::npos) << seen[0].body;
    }
  }
}

TEST_F(OpsLocal, OpenServerPage) {
  struct Case {
    std::string server, page;
    std::string opened;  // "" when nothing is opened
    std::string error;
  };
  // An empty server means the one the Core uses now. A bare host gets https, localhost gets http,
  // and a trailing slash is dropped so that the joined address has no double one. A page must
  // begin with a single slash, because "//evil.example/x" would name another host.
  const std::vector<Case> cases = {
      {"", "/settings/billing", svc_.url() + "/settings/billing", ""},
      {"chat.example.org/", "/terms", "https://chat.example.org/terms", ""},
      {"localhost:8080", "/a?b=c", "http://localhost:8080/a?b=c", ""},
      {"", "//evil.example/x", "", "invalid page"},
      {"", "terms", "", "invalid page"},
      {"", "", "", "invalid page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.page);
    opened_.clear();
    Result<std::string> r = Call("OpenServerPage", Json::array({c.server, c.page}).dump());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(opened(), std::vector<std::string>{c.opened});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(opened().empty());
    }
  }
  // A server that does not normalise: its error unchanged.
  Result<std::string> r = Call("OpenServerPage", R"(["ftp://x", "/a"])");
  ASSERT_FALSE(r.ok());
  // The expected text is taken from the Core's own function, so this checks that the error passes
  // through unchanged and not how it is worded.
  EXPECT_EQ(r.error().text(), core::NormalizeServerURL("ftp://x").error().text());
  // The opener's failure is not the page's.
  ctx_.open_external = [](const std::string&) -> Status { return Error("no browser"); };
  EXPECT_TRUE(Call("OpenServerPage", R"(["", "/a"])").ok());
  // Opening a page only builds an address, so the service must have seen no request from any of
  // the calls above.
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(OpsLocal, EnvironmentsAndTheLog) {
  Result<std::string> env = Call("Environment", "[]");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, R"({"name":"production","server":""})");
  Result<std::string> all = Call("Environments", "[]");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, R"([{"name":"production","server":""},{"name":"staging","server":")" +
                      std::string(core::kStagingServer) + R"("}])");

  // The voice call is left first, also for the environment already current, and also when
  // the switch then fails.
  std::vector<std::string> journal;
  // The hook notes which environment is current at the moment it runs. "leave in production"
  // followed by "now staging" therefore proves that the call is left before the switch, not after
  // it.
  ctx_.leave_voice = [&] { journal.push_back("leave in " + core_->Environment()); };
  for (const char* name : {"staging", "staging", "nope"}) {
    Result<std::string> r = Call("SwitchEnvironment", Json::array({name}).dump());
    journal.push_back(r.ok() ? "now " + core_->Environment() : r.error().text());
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"leave in production", "now staging", "leave in staging", "now staging",
                                               "leave in staging", "unknown environment \"nope\""}));

  Result<std::string> log = Call("LogFile", "[]");
  ASSERT_TRUE(log.ok());
  // With no log path the result is a JSON empty string, two quote characters, and not an empty
  // result.
  EXPECT_EQ(*log, R"("")");
  Result<std::string> reveal = Call("RevealLog", "[]");
  ASSERT_FALSE(reveal.ok());
  EXPECT_EQ(reveal.error().text(), "this system keeps no log file");

  std::vector<std::string> revealed;
  ctx_.log_path = "/home/u/.local/state/Orvy/Orvy.log";
  ctx_.reveal_file = [&](const std::string& path) -> Status {
    // The path is noted before the failure is returned, so one call shows both that the right file
    // was asked for and that the error reaches the page. This differs from open_external, whose
    // failures the page never sees.
    revealed.push_back(path);
    return Error("no file manager");
  };
  log = Call("LogFile", "[]");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(*log, R"("/home/u/.local/state/Orvy/Orvy.log")");
  reveal = Call("RevealLog", "[]");
  ASSERT_FALSE(reveal.ok());
  EXPECT_EQ(reveal.error().text(), "no file manager");
  EXPECT_EQ(revealed, std::vector<std::string>{"/home/u/.local/state/Orvy/Orvy.log"});
}

TEST_F(OpsLocal, OpenLinkOpensWebAndLauncherLinksOnly) {
  const std::string long_run = "steam://run/570/" + std::string(600, 'a');
  // Host and password have the same lengths as in the accepted link at the end of this test; the
  // 512 added slashes are what make this one refused.
  const std::string long_connect =
      "steam://connect/" + std::string(253, 'h') + ":27015/" + std::string(64, 'p') + std::string(512, '/');
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"http://127.0.0.1:8080/x?y#z", true},
      {"steam://run/570", true},
      {"STEAM://run/570/", true},
      {"SteAm://connect/10.0.0.5:27015", true},
      {"steam://connect/play.example.org:27015/secret_pw", true},
      {"steam://connect/10.0.0.5/", true},
      {"steam://run/12345678901", false},  // 11 digits
      {"steam://run/570/x", false},
      {"steam://run/570//", false},
      {"steam://RUN/570", false},  // only the scheme is matched in any case
      {"steam://connect/10.0.0.5:123456", false},
      {"steam://connect/a b", false},
      {"steam://run/570\n", false},
      {"steam://connect/" + std::string(254, 'h'), false},
      {long_run, false},
      {long_connect, false},
      {"mailto:a@example.com", false},
      {"file:///etc/passwd", false},
      {"https:example.com", false},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    opened_.clear();
    Result<std::string> r = Call("OpenLink", Json::array({c.url}).dump());
    if (c.opened) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(opened(), std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "that link can't be opened");
      EXPECT_TRUE(opened().empty());
    }
  }
  // A host of 253 characters with a port and a password of 64 is still a valid link, 340
  // characters in all. One host character more, 254, is refused in the cases above.
  EXPECT_TRUE(SteamLink("steam://connect/" + std::string(253, 'h') + ":27015/" + std::string(64, 'p')));
  ctx_.open_external = [](const std::string&) -> Status { return Error("no handler"); };
  // The link was acceptable, so the call succeeds even when the desktop has no handler for it.
  EXPECT_TRUE(Call("OpenLink", R"(["steam://run/570"])").ok());
}

TEST_F(OpsLocal, OpenAppWindowOpensHttpsWithAHostUnderAFreshKey) {
  for (const char* url : {"http://x", "https:///x", "mailto:a@b", "https:x", "orvy://invite/x", "javascript:1", "",
                          "https://"}) {
    SCOPED_TRACE(url);
    Result<std::string> r = Call("OpenAppWindow", Json::array({url}).dump());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "that link can't be opened");
  }
  EXPECT_TRUE(sheets_.calls().empty());

  Result<std::string> r = Call("OpenAppWindow", R"(["HTTPS://apps.example.com/a?b#c"])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The result is a quoted JSON text, so it is parsed before the key is compared or passed on.
  Json key = Json::parse(*r);
  ASSERT_TRUE(key.is_string());
  EXPECT_TRUE(RE2::FullMatch(key.get<std::string>(), "[0-9a-f]{24}")) << *r;
  // The sheet gets the same key the page was given, and the address with its scheme still in
  // capitals.
  EXPECT_EQ(sheets_.calls(), std::vector<std::string>{"open " + key.get<std::string>() + " HTTPS://apps.example.com/a?b#c"});

  Result<std::string> again = Call("OpenAppWindow", R"(["https://apps.example.com/"])");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *r);
  ASSERT_TRUE(Call("CloseAppWindow", Json::array({key}).dump()).ok());
  // Closing a key that was never given out is no error, and the close is still passed on to the
  // sheets.
  ASSERT_TRUE(Call("CloseAppWindow", R"(["nothing"])").ok());
  // Two opens and then two closes make four calls, so index 2 is the close of the first window.
  EXPECT_EQ(sheets_.calls().size(), 4u);
  EXPECT_EQ(sheets_.calls()[2], "close " + key.get<std::string>());
}

TEST_F(OpsLocal, CreateFlairSendsOneMultipartForm) {
  svc_.Route("POST", "/api/v1/*", [](const fake::Request&) { return fake::Json(200, R"({"id": "f1"})"); });
  struct Case {
    std::string args, target;
    // Both lists hold pieces searched for in the raw body, since the boundary between the parts is
    // not known in advance.
    std::vector<std::string> present, absent;
  };
  // An empty first argument targets the user's own flairs, another names a guild, and its slash is
  // escaped so that "5/6" stays one path segment. An empty spec is still sent as a field, while an
  // empty still leaves its part out. The binary piece is built with its length, 5, because a plain
  // literal would end at the zero byte.
  const std::vector<Case> cases = {
      {R"(["", "badge", "Star", "", "UE5HAAE=", ""])",
       "/api/v1/me/flairs",
       {R"(name="kind")", "badge", R"(name="spec")", R"(name="image"; filename="image")", std::string("PNG\0\x01", 5)},
       {R"(name="still")"}},
      {R"(["5/6", "anim", "Fire", "{\"fps\":8}", "UE5HAAE=", "R0lG"])",
       "/api/v1/guilds/5%2F6/flairs",
       {R"(name="image"; filename="image")", R"(name="still"; filename="still")", "GIF", R"({"fps":8})"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    svc_.ClearRequests();
    Result<std::string> r = Call("CreateFlair", c.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, R"({"id": "f1"})");
    std::vector<fake::Request> seen = svc_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    ASSERT_NE(seen[0].header("Content-Type"), nullptr);
    EXPECT_EQ(seen[0].header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    for (const std::string& p : c.present) EXPECT_NE(seen[0].body.find(p), std::string::npos) << p;
    for (const std::string& p : c.absent) EXPECT_EQ(seen[0].body.find(p), std::string::npos) << p;
  }
  // The image comes before the still, the texts before both.
  const std::string body = svc_.Requests()[0].body;
  EXPECT_LT(body.find(R"(name="spec")"), body.find(R"(name="image")"));
  EXPECT_LT(body.find(R"(name="image")"), body.find(R"(name="still")"));
}

TEST_F(OpsLocal, LocalFailuresMakeNoRequest) {
  // The base64 errors name the part and the offset where decoding stopped: the "!" stands at
  // offset 4, and "R0l" ends at offset 3 where a fourth character is due. In the second case the
  // image is valid, so the error must come from the still.
  ExpectFailures({
      {"CreateFlair", R"(["", "k", "n", "", "UE5H!AE=", ""])", "attachment image: illegal base64 data at input byte 4"},
      {"CreateFlair", R"(["", "k", "n", "", "UE5HAAE=", "R0l"])",
       "attachment still: illegal base64 data at input byte 3"},
      {"CreateFlair", R"(["", "k", "n", ""])", "CreateFlair takes 6 arguments, not 4"},
      {"OpenServerPage", R"(["", 5])", "OpenServerPage: argument 2 (page) must be a text"},
      {"SwitchEnvironment", R"([])", "SwitchEnvironment takes 1 argument, not 0"},
      {"OpenLink", R"([["https://example.com"]])", "OpenLink: argument 1 (url) must be a text"},
      {"DeleteAccount", R"([null, 1])", "DeleteAccount takes 1 argument, not 2"},
      {"OpenAppWindow", R"([7])", "OpenAppWindow: argument 1 (url) must be a text"},
      {"OpenAppWindow", R"([])", "OpenAppWindow takes 1 argument, not 0"},
      {"CloseAppWindow", R"([5])", "CloseAppWindow: argument 1 (key) must be a text"},
  });
}

}  // namespace
}  // namespace orvy::shell::ops
