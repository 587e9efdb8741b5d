// Sending a voice note on a registry of its own: each send uploads a copy of its own, and no
// send begins before the start-up sweep of the uploads folder has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/core.h"
#include "core/core_test_access.h"
#include "core/multipart_check.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "shell/uploads/voice_notes.h"
#include "uploads_fixture.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvy::testing::ParseMultipart;
using orvy::testing::Sha256Hex;
using testing::Bytes;

// Drives SendVoiceNote against a fake chat service, with an Uploads registry built by the test and
// no desktop shell around it. Each test keeps a note in VoiceNotes, sends it by id, then checks
// the result and what is left behind. Posts pass through a hook that can hold them back before
// handing them to the fixture's core, so a test can decide how two sends overlap. SweepLeftovers
// has to run on a registry before a send on it can finish, so the tests call it themselves.
media::VoiceNote SentNoteOf(const std::string& bytes) {
  media::VoiceNote n;
  n.data.assign(bytes.begin(), bytes.end());
  n.duration_ms = 700;
  return n;
}

class VoiceSend : public ::testing::Test {
 protected:
  VoiceSend() {
    core::CoreTestAccess::SetSession(core_, svc_.url(), "tok");
    svc_.Route("POST", "/api/v1/channels/7/messages", [](const fake::Request&) { return fake::Json(200, "{}"); });
  }

  // A registry over `dir` whose post first runs `before` (given the post's index).
  std::unique_ptr<Uploads> Registry(const fs::path& dir, std::function<void(int)> before = {}) {
    return std::make_unique<Uploads>(
        dir.string(), nullptr,
        Uploads::Hooks{[this, before](const CancelPtr& cancel, std::string_view path,
                                      const std::map<std::string, std::string>& fields,
                                      const std::vector<core::FormFile>& files, const core::ProgressWriter& progress) {
                         // The count goes up before `before` runs, so a test can see that a post
                         // has begun while it is still held. Without a `before`, posts_ stays at
                         // 0.
                         if (before) before(posts_++);
                         return core_.PostFiles(cancel, path, fields, files, progress);
                       },
                       nullptr, nullptr});
  }

  std::atomic<int> posts_{0};
  core::Core core_{core::CoreOptions{}};
  fake::FakeService svc_;
  orvy::testing::TempDir tmp_;
  VoiceNotes notes_;
};

TEST_F(VoiceSend, TwoSendsOfOneNoteEachUploadTheirOwnCopy) {
  // The first send waits inside its post until the second has finished and cleaned up:
  // with one copy name per note, the first would then find its file gone.
  std::promise<void> second_done;
  std::shared_future<void> done = second_done.get_future().share();
  auto uploads = Registry(tmp_.path() / "uploads", [done](int index) {
    // Only index 0 waits, and the 30 s limit keeps a failing run from hanging.
    if (index == 0) done.wait_for(30s);
  });
  uploads->SweepLeftovers();
  const std::string bytes = Bytes(200000, 7);
  auto id = notes_.Keep(SentNoteOf(bytes));
  ASSERT_TRUE(id.ok());
  auto first = std::async(std::launch::async, [&] { return SendVoiceNote(notes_, *uploads, *id, "7", {}); });
  while (posts_.load() < 1) std::this_thread::sleep_for(1ms);
  auto second = SendVoiceNote(notes_, *uploads, *id, "7", {});
  second_done.set_value();
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error().text();

  auto requests = svc_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    auto parts = ParseMultipart(*req.header("Content-Type"), req.body);
    ASSERT_EQ(parts.size(), 3u) << parts.dump();
    // The text fields come first, so the file is the third part.
    EXPECT_EQ(parts[2]["sha256"], Sha256Hex(bytes));
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "uploads"));
}

TEST_F(VoiceSend, WaitsForTheStartUpSweep) {
  const fs::path dir = tmp_.path() / "uploads";
  // Gives the sweep something to remove, so an empty folder at the end shows that it ran.
  fs::create_directories(dir / "left-over");
  auto uploads = Registry(dir);
  auto id = notes_.Keep(SentNoteOf("note"));
  ASSERT_TRUE(id.ok());
  auto sent = std::async(std::launch::async, [&] { return SendVoiceNote(notes_, *uploads, *id, "7", {}); });
  // The timeout is the passing result: the send is still blocked after 200 ms.
  EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout) << "sent before the sweep";
  EXPECT_TRUE(svc_.Requests().empty());
  uploads->SweepLeftovers();
  auto r = sent.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(fs::is_empty(dir)) << "the leftover went and the copy after the send";
}

TEST_F(VoiceSend, WithoutAnUploadsFolder) {
  // An empty folder name leaves nowhere to stage a copy. The send fails, yet the note stays in the
  // store.
  Uploads uploads("", nullptr);
  uploads.SweepLeftovers();
  auto id = notes_.Keep(SentNoteOf("note"));
  ASSERT_TRUE(id.ok());
  auto r = SendVoiceNote(notes_, uploads, *id, "7", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the voice message could not be staged: no cache folder");
  EXPECT_NE(notes_.Get(*id), nullptr);
}

}  // namespace
}  // namespace orvy::shell
