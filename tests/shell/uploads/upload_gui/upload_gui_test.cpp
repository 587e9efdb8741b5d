// A staged upload from a real page in the real desktop: fetch POSTs with WebKit's own
// request bodies through the local route chain, then UploadSend to the fake chat service,
// whose copy must be the page's bytes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/multipart_check.h"
#include "core/temp_dir.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"
#include "platform/desktop.h"
#include "platform/embedded.h"
#include "page_run.h"
#include "uploads_fixture.h"

// Declared outside the namespaces because the definition it must link to is a global function.
const orvy::platform::EmbeddedFiles& UploadPage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;

using testing::Bytes;

TEST(UploadGui, ThePageStagesWithFetchAndSends) {
  fake::FakeService service;
  fake::SignInRoutes routes(service);
  routes.AddAccount("demo", "demo-password");
  service.Route("POST", "/api/v1/channels/42/messages",
                [](const fake::Request&) { return fake::Json(200, R"({"id":"9","attachments":2})"); });

  orvy::testing::TempDir dir;
  // The configuration folder is the temporary one, so the app stages under dir/uploads, where the
  // last check looks.
  std::map<std::string, std::string> env{{"ORVY_CONFIG_DIR", dir.path().string()}};
  testing::PageRun run = testing::RunPage(UploadPage(), service.url(), env);
  EXPECT_EQ(run.status, 0);
  ordered_json& report = run.report;

  // These two checks come first because a missing or failed report would make each later
  // comparison fail without saying why.
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("failed")) << report.dump();
  EXPECT_EQ(report["sent"].dump(), R"({"id":"9","attachments":2})");
  EXPECT_EQ(report["again"], "the upload is gone");
  // The poster's bytes count together with the file's: 3145728 + 40000 = 3185728, for staging and
  // for sending alike.
  const int64_t staged = 3 * 1024 * 1024 + 40000;
  EXPECT_EQ(report["progress"]["staging"]["done"], staged) << report.dump();
  EXPECT_EQ(report["progress"]["staging"]["total"], staged);
  EXPECT_EQ(report["progress"]["sending"]["done"], staged);

  std::optional<fake::Request> sent;
  // The service is asked for other things too, such as the sign-in, so the message request is
  // picked by its target.
  for (const fake::Request& r : service.Requests()) {
    if (r.target == "/api/v1/channels/42/messages") sent = r;
  }
  ASSERT_TRUE(sent.has_value());
  core::Json parts = orvy::testing::ParseMultipart(*sent->header("Content-Type"), sent->body);
  ASSERT_EQ(parts.size(), 3u) << parts.dump();
  EXPECT_EQ(parts[0]["name"], "content");
  EXPECT_EQ(parts[1]["name"], "files");
  // The quotes in the name must come through the escaping of the part's header unchanged.
  EXPECT_EQ(parts[1]["filename"], "big \"one\".bin");
  EXPECT_EQ(parts[1]["type"], "application/octet-stream");
  // The page builds its file by the same rule as Bytes, so equal hashes mean that chunking kept
  // each byte and its place.
  EXPECT_EQ(parts[1]["sha256"], orvy::testing::Sha256Hex(Bytes(3 * 1024 * 1024, 11)));
  EXPECT_EQ(parts[2]["name"], "poster.0");
  EXPECT_EQ(parts[2]["filename"], "poster.jpg");
  EXPECT_EQ(parts[2]["sha256"], orvy::testing::Sha256Hex(Bytes(40000, 12)));
  // is_empty throws for a missing path, so the uploads folder itself has to remain while the
  // upload's own folder inside it is gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "uploads")) << "the staging folder is gone";
}

}  // namespace
}  // namespace orvy::shell
