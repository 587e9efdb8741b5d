// The plan, the pacer and the reporter on their tables, and the conversion loop on a scripted
// source with a failure injected at each step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"
#include "internal/videoconv/convert.h"
#include "internal/videoconv/index_first.h"
#include "mp4_builder.h"

namespace orvy::videoconv {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the builders
namespace fs = std::filesystem;

// The bit rate is 8,000,000 scaled by the planned area over 1920 x 1080 and cut to a whole number:
// 722 x 406 gives 1,130,910. A known size and duration cap it at twice the source's own rate:
// 100,000 bytes in 10 s are 80,000 bits a second, so 160,000; without a duration that cap is left
// out. Frame rates are rounded and held between 1 and 60. More than two channels become two, and
// 22,050 Hz becomes 48,000 while 44,100 stays.
TEST(Plan, Table) {
  struct Case {
    const char* name;
    SourceInfo info;
    int64_t size;
    Plan want;
  } cases[] = {
      {"4K", {3840, 2160, 30, 0ns, 0, 0}, 0, {1920, 1080, 30, 8'000'000, 0, 0, 0}},
      {"portrait", {1080, 1920, 30, 0ns, 0, 0}, 0, {1080, 1920, 30, 8'000'000, 0, 0, 0}},
      {"odd", {721, 405, 25, 0ns, 0, 0}, 0, {722, 406, 25, 1'130'910, 0, 0, 0}},
      {"a dot", {1, 1, 25, 0ns, 0, 0}, 0, {2, 2, 25, 15, 0, 0, 0}},
      {"8K", {7680, 4320, 30, 0ns, 0, 0}, 0, {1920, 1080, 30, 8'000'000, 0, 0, 0}},
      {"23.976", {1280, 720, 23.976, 0ns, 0, 0}, 0, {1280, 720, 24, 3'555'555, 0, 0, 0}},
      {"120 fps", {1280, 720, 120, 0ns, 0, 0}, 0, {1280, 720, 60, 3'555'555, 0, 0, 0}},
      {"no rate", {1280, 720, 0, 0ns, 0, 0}, 0, {1280, 720, 1, 3'555'555, 0, 0, 0}},
      {"both caps at 8M", {1920, 1080, 30, 10s, 0, 0}, 5'000'000, {1920, 1080, 30, 8'000'000, 0, 0, 0}},
      {"twice the source's rate", {1920, 1080, 30, 10s, 0, 0}, 100'000, {1920, 1080, 30, 160'000, 0, 0, 0}},
      {"unknown duration", {1920, 1080, 30, 0ns, 0, 0}, 100'000, {1920, 1080, 30, 8'000'000, 0, 0, 0}},
      {"mono 22,050", {640, 480, 30, 0ns, 1, 22'050}, 0, {640, 480, 30, 1'185'185, 1, 48'000, 96'000}},
      {"5.1 at 44,100", {640, 480, 30, 0ns, 6, 44'100}, 0, {640, 480, 30, 1'185'185, 2, 44'100, 128'000}},
      {"stereo 48,000", {640, 480, 30, 0ns, 2, 48'000}, 0, {640, 480, 30, 1'185'185, 2, 48'000, 128'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(MakePlan(c.info, c.size), c.want) << c.name;
  // Even takes the nearest even number, goes up from halfway and never goes below 2: 2.9 gives 2,
  // 3 gives 4, and 0 gives 2. A picture side can therefore never become zero.
  EXPECT_EQ(Even(2.9), 2);
  EXPECT_EQ(Even(3), 4);
  EXPECT_EQ(Even(0), 2);
}

// Frames are held against a grid of 16,666,666 ns, a sixtieth of a second, and one may come up to
// a quarter step early. With the next frame due at 16,666,666, a time of 12,500,000 is a full
// quarter early and dropped, while 12,500,001 is kept. After the long gap the grid starts again at
// 116,666,667, so 124,999,999 is too early; a grid left behind at its old place would have let it
// in.
TEST(Pacer, Table) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;  // ns
    std::string want;            // k kept, d dropped
  } cases[] = {
      {"120 fps keeps every second frame", {0, 8'333'333, 16'666'666, 24'999'999, 33'333'333, 41'666'666}, "kdkdkd"},
      {"60 fps keeps all", {0, 16'666'667, 33'333'333, 50'000'000, 66'666'667}, "kkkkk"},
      {"30 fps keeps all", {0, 33'333'333, 66'666'667, 100'000'000}, "kkkk"},
      {"a gap of 100 ms restarts the grid", {0, 16'666'667, 116'666'667, 124'999'999, 133'333'334}, "kkkdk"},
      {"a frame a quarter early is dropped", {0, 16'666'666 - 4'166'666}, "kd"},
      {"a little less early is kept", {0, 16'666'666 - 4'166'665}, "kk"},
  };
  for (const auto& c : cases) {
    Pacer p;
    std::string got;
    for (int64_t t : c.times) got += p.Keep(std::chrono::nanoseconds(t)) ? 'k' : 'd';
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A report is made once progress has grown by a hundredth since the last one. Of 10 s, 50 ms is
// 0.005 and passes in silence, 120 ms gives 0.012, 150 ms is too close to that, and 250 ms gives
// 0.025. From 9990 ms on the value is held at 0.99, so it is reported once and the later times add
// nothing.
TEST(Reporter, StepsOfAHundredthUpTo99) {
  std::vector<double> seen;
  Reporter r([&](double f) { seen.push_back(f); }, 10s);
  for (auto t : {0ms, 50ms, 120ms, 150ms, 250ms, 5000ms, 9990ms, 10000ms, 12000ms}) r.At(t);
  std::vector<double> want{0.012, 0.025, 0.5, 0.99};
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(seen[i], want[i], 1e-12);
  // With no known duration there is nothing to divide by, and with no callback nobody to tell.
  // Both calls must be harmless, which is why the count below is still four.
  Reporter unknown([&](double f) { seen.push_back(f); }, 0ns);
  unknown.At(5s);
  Reporter none(nullptr, 10s);
  none.At(5s);
  EXPECT_EQ(seen.size(), 4u);
}

// A source playing a script; `fail` names the step that fails.
struct Script {
  // The default film is 12 frames at 120 a second, which fill exactly the declared 100 ms.
  SourceInfo info{640, 480, 120, 100ms, 0, 0};
  std::string fail;  // "open", "start", "next", "take", "finish", "no mdat"
  int frames = 12;   // at `rate` a second
  int64_t rate = 120;
  int steps = 0;     // samples handed out
  CancelPtr cancel_at_frame;  // cancelled at the sixth frame
  int closes = 0;
  int opens = 0;
  int written = 0;
  Plan plan;
};

// Plays one Script and writes down in it what the loop did. The counters live in the Script and
// not here because ConvertWith owns the source, which may be gone by the time the test looks; the
// Script has to outlive the run.
class ScriptedSource final : public Source {
 public:
  explicit ScriptedSource(Script& s) : s_(s) {}
  void Close() override { ++s_.closes; }
  Status Finish() override {
    if (s_.fail == "finish") return Error("cannot finish the converted file: disk full");
    // Appends to the box Start wrote, so a good part file reads ftyp, moov, mdat. The index is
    // already in front, and placing the file needs no rewriting. The "no mdat" script reports
    // success here and fails only when the file is placed.
    std::ofstream(part_, std::ios::binary | std::ios::app)
        << (s_.fail == "no mdat" ? BoxOf("moov", "") : BoxOf("moov", "") + BoxOf("mdat", "frames"));
    return Ok();
  }
  SourceInfo Info() const override { return s_.info; }
  Result<Sample> Next() override {
    // Three samples have gone through before this failure, so a part file exists that the loop has
    // to remove.
    if (s_.fail == "next" && step_ == 3) return Unreadable("cannot decode its video: bad packet");
    // The signal fires once six samples are out, and this call still returns its sample as usual.
    // Noticing the signal is left to the loop.
    if (step_ == 6 && s_.cancel_at_frame) s_.cancel_at_frame->Cancel(Error("stopped by the user"));
    // An empty Sample marks the end of the source.
    if (step_ >= s_.frames) return Sample{};
    ++s_.steps;
    // Frame n is stamped n / rate seconds, counted in 64 bits because the product passes 32 bits
    // at the third frame.
    return Sample{SampleKind::video, std::chrono::nanoseconds(int64_t{step_++} * 1'000'000'000 / s_.rate)};
  }
  Status Start(const std::string& path, const Plan& plan) override {
    if (s_.fail == "start") return Error("cannot encode the video: no encoder");
    part_ = path;
    s_.plan = plan;
    // From here on the part file exists, so a failure in any later step has something to clean up.
    std::ofstream(part_, std::ios::binary) << Ftyp();
    return Ok();
  }
  Status Take(bool keep) override {
    if (s_.fail == "take") return Error("the converter took no more video: busy");
    // Take is called for dropped frames too, so only the kept ones are counted.
    s_.written += keep ? 1 : 0;
    return Ok();
  }

 private:
  Script& s_;
  std::string part_;
  int step_ = 0;
};

class ConvertLoop : public ::testing::Test {
 protected:
  // The members below are set before this body runs, so src_ already names a file in the temporary
  // directory. Its bytes are no known container, which leaves the scripted source to decide how
  // the run goes.
  ConvertLoop() { std::ofstream(src_, std::ios::binary) << "not a container the sniffer knows"; }

  // Runs the real loop with a factory that hands out scripted sources. It counts every attempt to
  // open, so a test can tell a refusal made before the source was touched from one made by the
  // source.
  Status Run(Script& s, const CancelPtr& cancel, std::vector<double>* progress = nullptr) {
    return ConvertWith(
        [&s](const std::string&, const CancelPtr&) -> Result<std::unique_ptr<Source>> {
          ++s.opens;
          if (s.fail == "open") return Unreadable("cannot open it: Invalid data found when processing input");
          return std::unique_ptr<Source>(new ScriptedSource(s));
        },
        cancel, src_, dst_, [progress](double f) {
          if (progress) progress->push_back(f);
        });
  }

  // Has to stay ahead of the two paths: members are initialized in the order they are declared,
  // and both paths are built from this directory.
  orvy::testing::TempDir tmp_;
  std::string src_ = (tmp_.path() / "0.avi").string();
  std::string dst_ = (tmp_.path() / "0.made.mp4").string();
};

TEST_F(ConvertLoop, ConvertsThinsTo60AndReportsFrom0To1) {
  Script s;
  std::vector<double> progress;
  Status done = Run(s, CancelSignal::Make(), &progress);
  ASSERT_TRUE(done.ok()) << done.error().text();
  // Twelve frames at 120 a second are thinned to 60, so every second one is written.
  EXPECT_EQ(s.written, 6);
  EXPECT_EQ(s.closes, 1);
  EXPECT_EQ(s.plan.fps, 60);
  EXPECT_TRUE(fs::exists(dst_));
  EXPECT_FALSE(fs::exists(dst_ + ".part"));
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0);
  // Reporter stops at 0.99, so the closing 1 has to come from ConvertWith once the file is in
  // place.
  EXPECT_EQ(progress.back(), 1);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(ConvertLoop, EachFailureHasItsTextAndLeavesNothing) {
  struct Case {
    std::string fail;
    SourceInfo info;
    // Makes the container list a sound track while the source reports no channels. Going on would
    // quietly give a silent film, so it counts as unreadable.
    bool sound_in_container;
    std::string want;
    bool unreadable;
    int closes;
  } cases[] = {
      {"open", {640, 480, 30, 1s, 0, 0}, false,
       "the system cannot read this video: cannot open it: Invalid data found when processing input", true, 0},
      {"", {0, 480, 30, 1s, 0, 0}, false, "the system cannot read this video: its pictures have no size", true, 1},
      {"", {640, 0, 30, 1s, 0, 0}, false, "the system cannot read this video: its pictures have no size", true, 1},
      {"", {640, 480, 30, 1s, 0, 0}, true, "the system cannot read this video: it has sound the system does not read",
       true, 1},
      {"start", {640, 480, 30, 1s, 0, 0}, false, "cannot encode the video: no encoder", false, 1},
      {"next", {640, 480, 30, 1s, 0, 0}, false, "the system cannot read this video: cannot decode its video: bad packet",
       true, 1},
      {"take", {640, 480, 30, 1s, 0, 0}, false, "the converter took no more video: busy", false, 1},
      {"finish", {640, 480, 30, 1s, 0, 0}, false, "cannot finish the converted file: disk full", false, 1},
      {"no mdat", {640, 480, 30, 1s, 0, 0}, false, kNoMediaBox, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The source file is written anew in both branches, since the case before may have left the
    // other kind behind.
    if (c.sound_in_container) {
      std::ofstream(src_, std::ios::binary) << MovieFile(Trak("vide", "hvc1") + Trak("soun", "ac-3"));
    } else {
      std::ofstream(src_, std::ios::binary) << "not a container the sniffer knows";
    }
    Script s;
    s.fail = c.fail;
    s.info = c.info;
    Status done = Run(s, CancelSignal::Make());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), c.want);
    // The unreadable kind marks faults of the source video. Trouble with the encoder or the output
    // file must not carry it, or a good video would be blamed.
    EXPECT_EQ(done.error().is(ErrorKind::unreadable), c.unreadable);
    // Every source that was opened is closed exactly once, whichever step failed. Only the failed
    // open has none to close.
    EXPECT_EQ(s.closes, c.closes);
    EXPECT_FALSE(fs::exists(dst_ + ".part"));
    EXPECT_FALSE(fs::exists(dst_));
  }
}

// A few hundred KB can declare a second and hold hours of frames, or a thousand frames in
// each millisecond: the work stops at what the declared length can hold.
TEST_F(ConvertLoop, WorkIsBoundedByTheDeclaredLength) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    nanoseconds duration;
    int frames;
    int64_t rate;
    std::string want;  // "" for a conversion that goes through
    // Counts samples handed out, not frames kept, since decoding is the work to be limited. A
    // declared second may run to three: 300 frames at 100 a second pass, while at 120 the loop
    // must stop after about 3 x 120. With a frame every microsecond 721 samples cover less than a
    // millisecond, so no limit on time would catch them and the count of frames has to.
    int most_steps;
  } cases[] = {
      {"as long as it says", 10s, 1200, 120, "", 1200},
      {"a little past its length", 1s, 300, 100, "", 300},
      {"runs on for an hour", 1s, 432'000, 120, "the system cannot read this video: it runs on past its declared length",
       3 * 120 + 2},
      {"a frame every microsecond", 1s, 1'000'000, 1'000'000,
       "the system cannot read this video: it holds more frames than its declared length can", 3 * 240 + 1},
      {"no length: bounded by its size", 0s, 1'000'000, 100'000,
       "the system cannot read this video: it holds more frames than its declared length can", 3 * 240 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.info = {640, 480, 120, c.duration, 0, 0};
    s.frames = c.frames;
    s.rate = c.rate;
    Status done = Run(s, CancelSignal::Make());
    EXPECT_EQ(done.ok() ? std::string() : done.error().text(), c.want);
    EXPECT_LE(s.steps, c.most_steps);
    EXPECT_FALSE(fs::exists(dst_ + ".part"));
  }
}

// Wrapping puts its words in front of the text and keeps the kind, so a caller can still ask for
// unreadable after adding its own context.
TEST_F(ConvertLoop, TheUnreadableKindSurvivesWrapping) {
  Error e = Wrap("upload: clip.mov goes as it is", Unreadable("it has no video"));
  EXPECT_TRUE(e.is(ErrorKind::unreadable));
  EXPECT_EQ(e.text(), "upload: clip.mov goes as it is: the system cannot read this video: it has no video");
}

TEST_F(ConvertLoop, BrokenBoxesOfTheSourceAreUnreadable) {
  // The second box claims a size of 4, less than its own 8-byte header, so no walk over the boxes
  // can step past it. The boxes are looked at before a source is opened, hence no opens.
  std::ofstream(src_, std::ios::binary) << Ftyp() + Be32(4) + "moov";
  Script s;
  Status done = Run(s, CancelSignal::Make());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "the system cannot read this video: the video's boxes are broken");
  EXPECT_EQ(s.opens, 0);
}

TEST_F(ConvertLoop, WouldReplaceTheOriginalBySameFileNotSameName) {
  Script s;
  // The destination is another name for the source, so comparing paths would see two files.
  // Writing there would destroy the original, and the refusal has to come before anything is
  // opened.
  fs::create_symlink(src_, dst_);
  Status done = Run(s, CancelSignal::Make());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), kSameFile);
  EXPECT_EQ(s.opens, 0);
}

TEST_F(ConvertLoop, CancelBeforeAndDuring) {
  Script before;
  CancelPtr cancel = CancelSignal::Make();
  // The signal is already set when the run begins, so not even the source may be opened, and the
  // caller's own error comes back unchanged.
  cancel->Cancel(Error("stopped by the user", ErrorKind::canceled));
  Status done = Run(before, cancel);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "stopped by the user");
  EXPECT_EQ(before.opens, 0);

  Script during;
  // The script and the loop share this one signal: the source sets it in the middle of the run and
  // the loop has to see it.
  during.cancel_at_frame = CancelSignal::Make();
  done = Run(during, during.cancel_at_frame);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "stopped by the user");
  EXPECT_EQ(during.closes, 1);
  // A full run writes six frames. Fewer shows that the loop stopped early and did not just report
  // the cancel at the end.
  EXPECT_LT(during.written, 6);
  EXPECT_FALSE(fs::exists(dst_ + ".part"));
  EXPECT_FALSE(fs::exists(dst_));
}

}  // namespace
}  // namespace orvy::videoconv
