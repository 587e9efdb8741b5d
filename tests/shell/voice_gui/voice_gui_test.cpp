// A voice note played back by a real page in the real desktop: the page reads the note's WebM
// (made by ffmpeg) from the local route, and its audio element finds the length and seeks.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/multipart_check.h"
#include "core/temp_dir.h"
#include "fake_service/run_tool.h"
#include "note_audio.h"
#include "page_run.h"
#include "platform/embedded.h"
#include "uploads_fixture.h"

const orvy::platform::EmbeddedFiles& VoicePage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;

// WebKitGTK's media player takes its sources from http(s) and blob: addresses only; it refuses
// one of our scheme before loading, however the scheme is registered (secure, CORS, local) and
// answered (200 or 206, the type). The page fetches the note from the route and plays it
// from a blob: address, where the element finds its length and seeks.
TEST(VoiceGui, ThePagePlaysTheNoteAndSeeks) {
  orvy::testing::TempDir tmp;
  const std::filesystem::path made = tmp.path() / "made.webm";
  std::string log = fake::RunTool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=d=2 -c:a libopus " +
                                  orvy::testing::ShellQuote(made.string()));
  ASSERT_TRUE(std::filesystem::exists(made)) << log;
  const std::string bytes = testing::ReadFile(made);
  auto rec = std::make_shared<testing::Recorder>();
  media::VoiceNote note;
  note.data.assign(bytes.begin(), bytes.end());
  note.duration_ms = 2000;
  rec->next = note;

  // Every request of the note as the route sees it: its Range header, or "-" for none.
  std::mutex mu;
  std::vector<std::string> ranges;
  auto watch = [&](platform::AppOptions& o) {
    o.middleware = [&mu, &ranges, inner = o.middleware](platform::HttpHandler next) -> platform::HttpHandler {
      platform::HttpHandler chain = inner ? inner(std::move(next)) : std::move(next);
      return [&mu, &ranges, chain](std::shared_ptr<const platform::HttpRequest> req,
                                   std::shared_ptr<platform::Responder> r) {
        if (req->path.starts_with("/orvy/voicenote/")) {
          std::lock_guard lock(mu);
          ranges.push_back(req->headers.Has("Range") ? req->headers.Get("Range") : "-");
        }
        chain(std::move(req), std::move(r));
      };
    };
  };
  testing::PageRun run = testing::RunPage(VoicePage(), "", {{"ORVY_CONFIG_DIR", (tmp.path() / "cfg").string()}},
                                          watch, testing::WithRecorder(rec));
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.report.is_null()) << "the page never reported";
  std::string seen;
  {
    std::lock_guard lock(mu);
    for (const auto& r : ranges) seen += r + "; ";
  }
  ASSERT_FALSE(run.report.contains("failed")) << run.report.dump() << " ranges: " << seen;
  EXPECT_NEAR(run.report["duration"].get<double>(), 2.0, 0.05) << run.report.dump();
  EXPECT_NEAR(run.report["at"].get<double>(), 1.5, 0.05) << run.report.dump();
  EXPECT_EQ(run.report["type"], "audio/webm") << run.report.dump();
  EXPECT_EQ(seen, "-; ") << "the note is read from the route once, whole";
}

}  // namespace
}  // namespace orvy::shell
