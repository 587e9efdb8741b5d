// Cancelling a conversion on FFmpeg's libraries: the interrupt reaches libavformat's reads,
// and a cancel from another thread ends a conversion with the scope's error and no files.
// The libraries come into the process with the first source, not with the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "core/temp_dir.h"
#include "fake_service/run_tool.h"
#include "internal/videoconv/convert.h"
#include "internal/videoconv/libav_source.h"

namespace orvy::videoconv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs conversions in the test's own process on a short HEVC clip that the ffmpeg command writes
// to a temporary directory before each test. One test checks that opening a source is what loads
// the libraries, so no source may have been opened earlier in the same process. The others pass a
// cancel signal to the open call, or to a conversion on a second thread.
class LibavConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string made = fake::RunTool(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30:duration=8 "
        "-c:v libx265 -preset ultrafast -x265-params log-level=error " + src_);
    ASSERT_EQ(made, "");
  }

  orvy::testing::TempDir tmp_;
  // Both paths are built from tmp_, so tmp_ must stay declared above them.
  std::string src_ = (tmp_.path() / "clip.mkv").string();
  std::string dst_ = (tmp_.path() / "clip.made.mp4").string();
};

// A match on "/libavcodec.so" also finds a file name with a version after it.
bool Mapped(const std::string& library) {
  std::ifstream in("/proc/self/maps");
  std::stringstream maps;
  maps << in.rdbuf();
  return maps.str().find(library) != std::string::npos;
}

TEST_F(LibavConvert, TheLibrariesComeWithTheFirstSource) {
  for (const char* lib : {"/libavformat.so", "/libavcodec.so", "/libx265.so"}) EXPECT_FALSE(Mapped(lib)) << lib;
  auto source = OpenLibavSource(src_, nullptr);
  ASSERT_TRUE(source.ok()) << source.error().text();
  EXPECT_TRUE(Mapped("/libavformat.so"));
  EXPECT_TRUE(Mapped("/libavcodec.so"));
}

TEST_F(LibavConvert, ACancelledScopeInterruptsTheReads) {
  CancelPtr cancel = CancelSignal::Make();
  // Cancelled before the open, so the error is libavformat's own exit text under the kind
  // unreadable, not a canceled error.
  cancel->Cancel();
  auto source = OpenLibavSource(src_, cancel);
  ASSERT_FALSE(source.ok());
  EXPECT_TRUE(source.error().is(ErrorKind::unreadable));
  EXPECT_NE(source.error().text().find("Immediate exit requested"), std::string::npos) << source.error().text();
}

TEST_F(LibavConvert, ACancelFromAnotherThreadEndsTheConversion) {
  CancelPtr cancel = CancelSignal::Make();
  std::promise<void> going;
  std::atomic<bool> told{false};
  auto done = std::async(std::launch::async, [&] {
    return Convert(cancel, src_, dst_, [&](double f) {
      // A promise can be set only once and a second set_value throws, so later reports must skip
      // it.
      if (f > 0 && !told.exchange(true)) going.set_value();
    });
  });
  // Waiting for progress above 0 makes the cancel land on a conversion already under way.
  ASSERT_EQ(going.get_future().wait_for(120s), std::future_status::ready);
  cancel->Cancel(Error("upload canceled by the user", ErrorKind::canceled));
  Status s = done.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "upload canceled by the user");
  EXPECT_FALSE(fs::exists(dst_ + ".part"));
  EXPECT_FALSE(fs::exists(dst_));
}

}  // namespace
}  // namespace orvy::videoconv
