/*
 * Runs the mixer through short scripts that add sources by key, push frames into their queues and
 * render 20 ms at a time, then check the sound, the backlog or the starvation count. No clock is
 * passed in: the mixer's time moves with what it renders, so a loop of renders stands for waiting.
 * Much turns on a source's target, the number of frames it normally gathers before it plays. The
 * queue holds up to 4 more than that and then drops the oldest.
 */
#include "media/audio/mixer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvy::media {
namespace {

constexpr int kN = Mixer::kFrame;

std::vector<int16_t> Frame(int16_t value, int ch = 1) { return std::vector<int16_t>(size_t(kN) * ch, value); }
std::vector<int16_t> Stereo(int16_t l, int16_t r) {
  std::vector<int16_t> f;
  for (int i = 0; i < kN; ++i) f.insert(f.end(), {l, r});
  return f;
}
// The 0 passed on leaves the channel count to the source: one for "u", two for "u:screen".
void Push(Mixer& m, const std::string& key, int16_t value, int count = 1) {
  for (int i = 0; i < count; ++i) m.pushFrame(key, Frame(value), 0);
}
// One 20 ms render; answers its first stereo frame.
std::pair<int16_t, int16_t> Render(Mixer& m) {
  // Filled with 7 so that silence counts only if mixInto really wrote zeros.
  std::vector<int16_t> out(2 * kN, 7);
  m.mixInto(out);
  return {out[0], out[1]};
}

// The Part's edge cases, each a short script on a fresh mixer.
TEST(Mixer, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(Mixer&)> run;
  };
  const Case cases[] = {
      {"a new source plays once it has 2 frames",
       [](Mixer& m) {
         m.addSource("u");
         Push(m, "u", 100);
         EXPECT_EQ(Render(m).first, 0);
         Push(m, "u", 100);
         EXPECT_EQ(Render(m).first, 100);
       }},
      {"or after 40 ms of waiting with one frame",
       [](Mixer& m) {
         m.addSource("u");
         Push(m, "u", 100);
         EXPECT_EQ(Render(m).first, 0);
         EXPECT_EQ(Render(m).first, 100);
         EXPECT_EQ(Render(m).first, 0);  // ran dry
       }},
      {"next frame 60 ms after running dry: target 3, 60 ms starved",
       [](Mixer& m) {
         m.addSource("u");
         Push(m, "u", 100, 2);
         Render(m);
         Render(m);
         EXPECT_EQ(Render(m).first, 0);  // dry at this render's first frame
         Render(m);
         Render(m);
         Push(m, "u", 100, 3);           // 60 ms after it ran dry
         EXPECT_EQ(m.backlog("u").first, 3);
         Push(m, "u", 100, 5);           // trimmed to target 3 + 4
         EXPECT_EQ(m.backlog("u").first, 7);
         EXPECT_EQ(Render(m).first, 100);
         // The gap is counted once the next frame ends it: three silent renders of 960 frames,
         // 2880.
         EXPECT_EQ(m.starvedVoices(), 3 * kN);
       }},
      {"next frame 200 ms after running dry: nothing changes or counts",
       [](Mixer& m) {
         m.addSource("u");
         Push(m, "u", 100, 2);
         Render(m);
         Render(m);
         Render(m);
         // So long a gap is taken as a pause and not as late frames, so the target stays 2 and 2 +
         // 4 of the 10 frames remain.
         for (int i = 0; i < 10; ++i) Render(m);
         Push(m, "u", 100, 10);
         EXPECT_EQ(m.backlog("u").first, 6);  // target still 2
         Render(m);
         EXPECT_EQ(m.starvedVoices(), 0);
       }},
      {"ten frames at once into target 2 keep the newest 6",
       [](Mixer& m) {
         m.addSource("u");
         for (int16_t i = 1; i <= 10; ++i) m.pushFrame("u", Frame(i), 0);
         EXPECT_EQ(m.backlog("u").first, 6);
         // Frames 1 to 4 were dropped from the front, so playing begins with 5.
         EXPECT_EQ(Render(m).first, 5);
       }},
      {"a stereo frame into a mono voice plays both channels",
       [](Mixer& m) {
         m.addSource("u");
         m.pushFrame("u", Stereo(100, -200), 2);
         m.pushFrame("u", Stereo(100, -200), 2);
         EXPECT_EQ(Render(m), std::make_pair(int16_t{100}, int16_t{-200}));
       }},
      {"share sound is stereo and never starved",
       [](Mixer& m) {
         m.addSource("u:screen");
         m.pushFrame("u:screen", Stereo(300, 400), 0);
         m.pushFrame("u:screen", Stereo(300, 400), 0);
         EXPECT_EQ(Render(m), std::make_pair(int16_t{300}, int16_t{400}));
         Render(m);
         // This render runs dry. For a voice the frames pushed next would count it as starved; for
         // a share they do not.
         Render(m);
         m.pushFrame("u:screen", Stereo(300, 400), 0);
         m.pushFrame("u:screen", Stereo(300, 400), 0);
         m.pushFrame("u:screen", Stereo(300, 400), 0);
         EXPECT_EQ(Render(m).first, 300);
         EXPECT_EQ(m.starvedVoices(), 0);
       }},
      {"deafened: silence while queues drain",
       [](Mixer& m) {
         m.addSource("u");
         Push(m, "u", 100, 4);
         m.setDeaf(true);
         EXPECT_TRUE(m.deafened());
         EXPECT_EQ(Render(m).first, 0);
         // One of the 4 frames is used up unheard, so old sound does not pile up behind the
         // silence.
         EXPECT_EQ(m.backlog("u").first, 3);
       }},
      {"soft clip: 40000 gives 32574, -40000 gives -32574",
       [](Mixer& m) {
         m.addLocalSource("a");
         m.addLocalSource("b");
         Push(m, "a", 20000);
         Push(m, "b", 20000);
         // The sum, 40000, is bent to below the limit instead of being cut off at 32767.
         EXPECT_EQ(Render(m).first, 32574);
         EXPECT_EQ(Mixer::softClip(-40000), -32574);
         // This value and -100.9 merely lose their fraction, towards zero; 1e12 has to end at the
         // 16-bit limit and not wrap round.
         EXPECT_EQ(Mixer::softClip(26213.6), 26213);
         EXPECT_EQ(Mixer::softClip(-100.9), -100);
         EXPECT_EQ(Mixer::softClip(1e12), 32767);
       }},
      {"volume 3 is stored as 2, -1 as 0",
       [](Mixer& m) {
         m.addLocalSource("a");
         m.addLocalSource("b");
         m.setVolume("a", 3);
         m.setVolume("b", -1);
         Push(m, "a", 1000);
         Push(m, "b", 1000);
         EXPECT_EQ(Render(m).first, 2000);
         m.setOutput(-1);
         Push(m, "a", 1000);
         // A negative output volume acts as 0, so the result is silence and not an inverted
         // signal.
         EXPECT_EQ(Render(m).first, 0);
       }},
      {"the target falls back after 15 s without a change",
       [](Mixer& m) {
         m.addSource("u");
         Push(m, "u", 1, 2);
         Render(m);
         Render(m);
         // Runs dry, so that the push after it raises the target; without that the last check
         // would prove nothing.
         Render(m);
         Push(m, "u", 1, 3);  // target 3
         // 751 x 960 = 720960, just past 15 s at 48 kHz. The three frames play out early, and the
         // long silence after them does not raise the target again.
         for (int i = 0; i < 751; ++i) Render(m);  // > 720000 frames
         Push(m, "u", 1, 10);
         EXPECT_EQ(m.backlog("u").first, 6);  // target 2 again
       }},
      {"local sources start at target 1 and keep it",
       [](Mixer& m) {
         m.addLocalSource("chime:1");
         Push(m, "chime:1", 50);
         EXPECT_EQ(Render(m).first, 50);
         // Runs dry, which would raise a voice's target; here ten frames are still cut to 1 + 4 =
         // 5.
         Render(m);
         Push(m, "chime:1", 50, 10);
         EXPECT_EQ(m.backlog("chime:1").first, 5);
       }},
      {"bad frames queue nothing",
       [](Mixer& m) {
         m.addSource("u:screen");
         // Refused in turn: no samples, an odd count for two channels, three channels although 963
         // divides by 3, and an unknown key, which the push does not create.
         m.pushFrame("u:screen", {}, 0);
         m.pushFrame("u:screen", std::vector<int16_t>(961, 1), 2);
         m.pushFrame("u:screen", std::vector<int16_t>(963, 1), 3);
         m.pushFrame("nobody", Frame(1), 1);
         EXPECT_EQ(m.backlog("u:screen"), std::make_pair(0, true));
         EXPECT_EQ(m.backlog("nobody"), std::make_pair(0, false));
       }},
      {"a 60 ms frame queues as three of 20 ms, played in order",
       [](Mixer& m) {
         m.addLocalSource("c");
         std::vector<int16_t> three = Frame(1);
         for (int16_t v : {2, 3}) {
           auto f = Frame(v);
           three.insert(three.end(), f.begin(), f.end());
         }
         m.pushFrame("c", three, 1);
         EXPECT_EQ(m.backlog("c").first, 3);
         for (int16_t v : {1, 2, 3}) EXPECT_EQ(Render(m).first, v);
         EXPECT_EQ(Render(m).first, 0);
       }},
      {"a part-played frame counts in the backlog",
       [](Mixer& m) {
         m.addLocalSource("c");
         Push(m, "c", 1, 2);
         std::vector<int16_t> half(kN, 0);  // 480 stereo frames
         m.mixInto(half);
         // Half a render takes 480 of the first frame's 960 samples; what is left still counts as
         // one.
         EXPECT_EQ(m.backlog("c").first, 2);
       }},
      {"removeSourceIf keeps a newer source of the key",
       [](Mixer& m) {
         auto old = m.addSource("u");
         m.addSource("u");
         // The handle belongs to the source that the second addSource replaced, so nothing is
         // removed. Otherwise a late clean-up of the old source would silence its successor.
         m.removeSourceIf("u", old);
         EXPECT_TRUE(m.backlog("u").second);
         m.reset();
         EXPECT_FALSE(m.backlog("u").second);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mixer m;
    c.run(m);
  }
}

}  // namespace
}  // namespace orvy::media
