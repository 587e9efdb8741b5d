// The share of a Wayland session through Debian's real GNOME: gnome-shell on a virtual
// monitor, the desktop portal with GNOME's backend, PipeWire and WirePlumber, all private to
// the run (tests/platform/gnome/with_gnome). GNOME's share dialog is answered through the
// accessibility bus as a user clicks it; what the share sends is decoded by libavcodec.
// The window shared is the tests' moving pattern, 640x360, so its pictures are checked
// frame by frame.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>

#include "platform/portal/portal_rig.h"
#include "portal_checks.h"

extern char** environ;

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::Check;
using testing::LayerCheck;
using testing::PatternLuma;
using testing::PortalShare;

constexpr int kWindowW = 640, kWindowH = 360;

// The dialog's answerer, started before the share asks and waited for after.
class Answer {
 public:
  explicit Answer(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::getenv("ORVY_GNOME_ANSWER")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
  }
  ~Answer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Done();
    }
  }
  // Whether it did what it was asked (it gives up after a minute).
  bool Done() {
    if (pid_ <= 0) return false;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

class GnomeShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* missing = std::getenv("ORVY_GNOME_MISSING")) GTEST_SKIP() << "no GNOME desktop: " << missing;
  }

  // A share's units until each of the first `layers` layers has `n` of new pictures, then
  // stopped.
  void Record(const Result<std::shared_ptr<ScreenShare>>& started, size_t n, int layers = 1) {
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_TRUE(share.got.AwaitFresh(n, layers)) << "the share did not send";
    (*started)->stop();
  }

  // What the desktop's permission store keeps for screen casts: one entry for each choice
  // kept across runs.
  static std::string CastGrants() {
    return orvy::testing::CallPrinted("org.freedesktop.impl.portal.PermissionStore",
                                      "/org/freedesktop/impl/portal/PermissionStore",
                                      "org.freedesktop.impl.portal.PermissionStore", "List", "('screencast',)");
  }

  PortalShare share;
};

// The whole monitor, in three layers: the top at the monitor's size, the lower ones as
// the engine asks them.
TEST_F(GnomeShare, ADisplayShareSendsTheMonitorInEveryLayer) {
  Answer answer({"monitor"});
  auto started = share.Start("display:1");
  EXPECT_TRUE(answer.Done());
  ASSERT_TRUE(started.ok()) << started.error().text();
  (*started)->setLayer(1, 540, 30, 1'500'000);
  (*started)->setLayer(2, 360, 30, 600'000);
  Record(started, 20, 3);

  std::lock_guard lock(share.got.mu);
  const int heights[3] = {1080, 540, 360};
  for (int layer = 0; layer < 3; ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    auto decoder = testing::LibavDecoder::Open();
    ASSERT_TRUE(decoder.ok());
    int pictures = 0;
    testing::LumaPicture luma;
    for (const auto& unit : share.got.units[layer]) {
      auto n = (*decoder)->Decode(unit, nullptr, &luma);
      if (n.ok() && *n > 0) ++pictures;
    }
    EXPECT_GE(pictures, 20);
    EXPECT_EQ(luma.height, heights[layer]);
    EXPECT_EQ(luma.width, heights[layer] * 16 / 9);
  }
  // Kept for this run only: the desktop's store holds no grant for it.
  EXPECT_EQ(CastGrants(), "([],)");
}

// GNOME's window stream is monitor-sized with the window's rectangle as its crop: the share
// sends the window alone, its moving pattern frame by frame.
TEST_F(GnomeShare, AWindowShareSendsTheWindowAlone) {
  Answer answer({"window", std::getenv("ORVY_GNOME_WINDOW")});
  auto started = share.Start("window:1");
  EXPECT_TRUE(answer.Done());
  Record(started, 30);

  std::lock_guard lock(share.got.mu);
  LayerCheck c = Check(share.got.units[0], [](uint32_t frame, int w, int h) { return PatternLuma(frame, w, h, false); });
  EXPECT_EQ(c.width, kWindowW);
  EXPECT_EQ(c.height, kWindowH);
  EXPECT_GE(c.pictures, 30);
  EXPECT_GE(c.frames, 10);
  EXPECT_GE(c.worst, 30.0);
  std::printf("window: %d pictures, %d frames, worst %.1f dB\n", c.pictures, c.frames, c.worst);
  EXPECT_EQ(CastGrants(), "([],)");
}

// The user's Cancel in the dialog is the page's "canceled".
TEST_F(GnomeShare, TheUsersCancelIsCanceled) {
  Answer answer({"cancel"});
  auto started = share.Start("display:1");
  EXPECT_TRUE(answer.Done());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "canceled");
  EXPECT_TRUE(started.error().is(ErrorKind::canceled));
}

// A stop while the dialog still shows: the start ends at once with "canceled" and the
// dialog goes away.
TEST_F(GnomeShare, AStopWhileTheDialogShowsClosesIt) {
  CancelPtr cancel = CancelSignal::Make();
  auto started = std::async(std::launch::async, [&] { return share.Start("display:1", cancel); });
  ASSERT_TRUE(Answer({"shown"}).Done()) << "the dialog did not show";
  cancel->Cancel();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the start did not end at the stop";
  auto result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "canceled");
  EXPECT_TRUE(Answer({"gone"}).Done()) << "the dialog stayed";
}

}  // namespace
}  // namespace orvy::media
