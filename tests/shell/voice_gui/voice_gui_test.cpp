// A voice note played back by a real page in the real desktop: the page reads the note's WebM
// (made by ffmpeg) from the local route, and its audio element finds the length and seeks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <span>

#include "core/multipart_check.h"
#include "core/temp_dir.h"
#include "fake_service/run_tool.h"
#include "internal/webm/opus_packets.h"
#include "internal/webm/webm.h"
#include "note_audio.h"
#include "page_run.h"
#include "platform/embedded.h"
#include "uploads_fixture.h"

const orvy::platform::EmbeddedFiles& VoicePage();

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;

// WebKitGTK's media player takes its sources from http(s), blob: and data: addresses only; it
// refuses one of our scheme before loading, however the scheme is registered (secure, CORS,
// local) and answered (200 or 206, the type). A blob: address it reads as a stream that never
// ends: the element stays at HAVE_FUTURE_DATA, still loading, and its controls show a spinner
// in place of the length. The page fetches the note from the route and plays it from a data:
// address, which the player reads whole: it finds the length, has all of it and seeks.
// The note as ffmpeg makes it, and as our recorder's writer does (2 s of Opus packets).
struct NoteCase {
  const char* name;
  std::function<std::string(const std::filesystem::path& dir)> make;
};

std::string FfmpegNote(const std::filesystem::path& dir) {
  const std::filesystem::path made = dir / "made.webm";
  std::string log = fake::RunTool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=d=2 -c:a libopus " +
                                  orvy::testing::ShellQuote(made.string()));
  EXPECT_TRUE(std::filesystem::exists(made)) << log;
  return std::filesystem::exists(made) ? testing::ReadFile(made) : std::string();
}

std::string OurNote(const std::filesystem::path&) {
  std::string out;
  const auto packets = webm::testing::EncodePackets(100);
  Status s = webm::Write(
      [&](std::span<const uint8_t> file) {
        out.assign(file.begin(), file.end());
        return Ok();
      },
      1, static_cast<uint16_t>(webm::testing::Lookahead()), 48000, packets);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return out;
}

TEST(VoiceGui, ThePagePlaysTheNoteAndSeeks) {
  for (const NoteCase& c : {NoteCase{"ffmpeg's", FfmpegNote}, NoteCase{"our writer's", OurNote}}) {
    SCOPED_TRACE(c.name);
    orvy::testing::TempDir tmp;
    const std::string bytes = c.make(tmp.path());
    ASSERT_FALSE(bytes.empty());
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
    EXPECT_EQ(run.report["ready"], 4) << "HAVE_ENOUGH_DATA: " << run.report.dump();
    EXPECT_EQ(run.report["network"], 1) << "NETWORK_IDLE: " << run.report.dump();
    EXPECT_NEAR(run.report["at"].get<double>(), 1.5, 0.05) << run.report.dump();
    EXPECT_EQ(run.report["type"], "audio/webm") << run.report.dump();
    EXPECT_EQ(seen, "-; ") << "the note is read from the route once, whole";
  }
}

}  // namespace
}  // namespace orvy::shell
