// The cue sounds: the loader's table on sox-made files, the rendered set, the volume, and
// the cue output on a virtual sound system whose clock the test drives tick by tick.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "media/audio/cue_file.h"
#include "media/audio/cue_output.h"
#include "media/audio/mixer.h"
#include "virtual_audio.h"

namespace orvy::media {
namespace {

using testing::VirtualAudio;

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A folder of sox-made WAV files, removed at the end.
struct Fixtures {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvy-cues-" + std::to_string(getpid()));
  Fixtures() { std::filesystem::create_directories(dir); }
  ~Fixtures() { std::filesystem::remove_all(dir); }
  // sox's output format options for a 10 ms tone; empty when sox fails.
  std::vector<uint8_t> Sox(const std::string& name, const std::string& format) {
    auto path = dir / (name + ".wav");
    std::string cmd = "sox -R -D -n " + format + " '" + path.string() + "' synth 0.01 sine 440 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return ReadFile(path);
  }
};

TEST(Cues, TheLoaderReadsOnlyMonoSixteenBitFortyEightKilohertzPCM) {
  Fixtures fx;
  std::vector<uint8_t> good = fx.Sox("good", "-r 48000 -c 1 -b 16");
  if (good.empty()) GTEST_SKIP() << "sox is needed";
  auto pcm = ParseCue(good);
  ASSERT_TRUE(pcm.ok()) << pcm.error().text();
  EXPECT_EQ(pcm->size(), 960u);  // 480 samples padded to a frame
  EXPECT_EQ(std::count(pcm->begin() + 480, pcm->end(), 0), 480);

  // Without a data chunk: the header alone, sizes fixed up.
  std::vector<uint8_t> no_data(good.begin(), good.begin() + 36);
  no_data[4] = 28, no_data[5] = no_data[6] = no_data[7] = 0;
  std::vector<uint8_t> cut(good.begin(), good.begin() + 100);
  std::vector<uint8_t> short_fmt = {'R', 'I', 'F', 'F', 20, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    8,   0,   0,   0,   1,  0, 1, 0, 0x80, 0xbb, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::string want;
  };
  const Case cases[] = {
      {"two channels", fx.Sox("stereo", "-r 48000 -c 2 -b 16"),
       "want 48000 Hz, 1 channel, 16-bit PCM; got format 1, 48000 Hz, 2 channels, 16 bits"},
      {"24-bit", fx.Sox("b24", "-r 48000 -c 1 -b 24"),
       "want 48000 Hz, 1 channel, 16-bit PCM; got format 65534, 48000 Hz, 1 channels, 24 bits"},
      {"float", fx.Sox("float", "-r 48000 -c 1 -b 32 -e floating-point"),
       "want 48000 Hz, 1 channel, 16-bit PCM; got format 3, 48000 Hz, 1 channels, 32 bits"},
      {"44100 Hz", fx.Sox("cd", "-r 44100 -c 1 -b 16"),
       "want 48000 Hz, 1 channel, 16-bit PCM; got format 1, 44100 Hz, 1 channels, 16 bits"},
      {"cut", cut, "truncated WAV chunk"},
      {"no data", no_data, "WAV without fmt or data"},
      {"short fmt", short_fmt, "short fmt chunk"},
      {"not RIFF", std::vector<uint8_t>(good.begin() + 4, good.end()), "not a WAV file"},
      {"empty", {}, "not a WAV file"},
  };
  for (const Case& c : cases) {
    auto got = ParseCue(c.file);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), c.want) << c.what;
  }
}

TEST(Cues, ACueThatFailsToLoadIsLoggedOnceAndIsNoCue) {
  int loads = 0;
  CueSet set([&](const std::string& name) -> Result<std::vector<int16_t>> {
    ++loads;
    if (name == "chat") return Error("want 48000 Hz, 1 channel, 16-bit PCM; got format 1, 48000 Hz, 2 channels, 16 bits");
    return std::vector<int16_t>(1920, 1);
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set.get("chat"), nullptr);
  EXPECT_EQ(set.get("chat"), nullptr);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("sound chat: want 48000 Hz, 1 channel, 16-bit PCM; got format 1, 48000 Hz, 2 channels, 16 bits"),
            std::string::npos);
  EXPECT_EQ(log.find("sound chat", log.find("sound chat") + 1), std::string::npos);
  ASSERT_NE(set.get("join"), nullptr);
  EXPECT_EQ(set.get("join")->frames(), 2u);
  EXPECT_EQ(set.get("hearth"), nullptr);  // loops only
  EXPECT_EQ(set.get("nope"), nullptr);
  EXPECT_EQ(loads, 17);
}

TEST(Cues, TheProgramsCuesHaveTheirLengths) {
  const std::pair<const char*, int> lengths[] = {
      {"join", 440},    {"leave", 440},   {"share", 560},       {"unshare", 560},      {"mute", 140},
      {"unmute", 140},  {"deafen", 220},  {"undeafen", 220},    {"viewer_join", 440},  {"viewer_leave", 440},
      {"message", 520}, {"chat", 300},    {"kindle", 1000},     {"stoke", 1100},       {"flame1", 1200},
      {"flame2", 1500}, {"flame3", 1800}, {"hearth", 16000},
  };
  for (auto [name, ms] : lengths) {
    auto pcm = LoadCue(name);
    ASSERT_TRUE(pcm.ok()) << name << ": " << pcm.error().text();
    EXPECT_EQ(pcm->size(), static_cast<size_t>(ms) * 48) << name;
    EXPECT_GT(*std::max_element(pcm->begin(), pcm->end()), 1000) << name << " is silent";
  }
  auto missing = LoadCue("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open cues/nope.wav: file does not exist");
}

// The loop goes from its last sample to its first as it goes from one sample to the next
// anywhere inside: no click at every wrap.
TEST(Cues, TheHearthLoopHasNoSeam) {
  auto pcm = LoadCue("hearth");
  ASSERT_TRUE(pcm.ok()) << pcm.error().text();
  int inside = 0;
  for (size_t i = 1; i < pcm->size(); ++i) inside = std::max(inside, std::abs((*pcm)[i] - (*pcm)[i - 1]));
  const int seam = std::abs(pcm->front() - pcm->back());
  EXPECT_LE(seam, inside) << "first " << pcm->front() << ", last " << pcm->back();
}

TEST(Cues, AtVolumeScalesThroughTheSoftClip) {
  const std::vector<int16_t> in = {1000, -1000, 30000, -30000, 3};
  EXPECT_EQ(AtVolume(in, 1), in);
  EXPECT_EQ(AtVolume(in, 0.5), (std::vector<int16_t>{500, -500, Mixer::softClip(15000), Mixer::softClip(-15000), 1}));
  EXPECT_EQ(AtVolume(in, 5), AtVolume(in, 2));  // clamped
  EXPECT_EQ(AtVolume(in, -1), std::vector<int16_t>(5, 0));
  EXPECT_EQ(AtVolume(in, 2)[2], Mixer::softClip(60000));
}

TEST(Cues, ALoopFadesInOverPointSixAndOutOverPointFourSeconds) {
  LoopSound loop;
  loop.pcm.assign(1000, 10000);
  for (int i = 0; i < 28800; ++i) loop.next();
  EXPECT_DOUBLE_EQ(loop.gain, 1.0);
  EXPECT_EQ(loop.at, 28800u % 1000);
  loop.stopped = true;
  int steps = 0;
  while (!loop.done()) loop.next(), ++steps;
  EXPECT_NEAR(steps, 19200, 1);
}

// The cue output on a virtual sound system: each tick of a run moves the device clock by
// 20 ms; runs wait until Join runs them on threads of their own.
struct OutRig {
  std::shared_ptr<VirtualAudio> va = std::make_shared<VirtualAudio>();
  std::vector<std::function<void()>> runs;
  std::atomic<int> ticks{0};
  std::function<void(int tick)> before_tick;  // on the run's thread, numbered from 1
  std::shared_ptr<CueOutput> out;
  OutRig() {
    va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
    va->Add(DeviceKind::playback, {"mono", "Mono", 1});
    CueOutput::Parts parts;
    parts.backend = va;
    parts.tick = [this] {
      const int tick = ++ticks;
      if (before_tick) before_tick(tick);
      va->Run(std::chrono::milliseconds(20));
    };
    parts.spawn = [this](std::function<void()> task) { runs.push_back(std::move(task)); };
    out = std::make_shared<CueOutput>(std::move(parts));
  }
  void Join() {
    std::vector<std::thread> threads;
    for (auto& r : runs) threads.emplace_back(std::move(r));
    runs.clear();
    for (auto& t : threads) t.join();
  }
  ~OutRig() { Join(); }
};

TEST(CueOutput, ARunPlaysTheSoundOnTheNamedDeviceAndClosesWhenIdle) {
  OutRig rig;
  std::vector<int16_t> cue(1920);
  for (size_t i = 0; i < cue.size(); ++i) cue[i] = static_cast<int16_t>(i);
  rig.out->play(cue, "Mono");
  rig.Join();
  EXPECT_FALSE(rig.out->active());
  ASSERT_EQ(rig.va->opened().size(), 1u);
  EXPECT_EQ(rig.va->opened()[0].device, "mono");
  EXPECT_EQ(rig.va->liveStreams(), 0u);
  // At most 2 ticks of sound (the device may take a period as it starts), then 6 idle ones.
  EXPECT_GE(rig.ticks, 1 + CueOutput::kIdleTicks);
  EXPECT_LE(rig.ticks, 2 + CueOutput::kIdleTicks);
  auto played = rig.va->played();
  ASSERT_GE(played.size(), cue.size());
  EXPECT_EQ(std::vector<int16_t>(played.begin(), played.begin() + 1920), cue);

  // Another name: the default device, both channels; a sound of 1000 samples.
  rig.out->play(std::vector<int16_t>(1000, 7), "Headphones");
  rig.Join();
  EXPECT_EQ(rig.va->opened().back().device, "spk");
}

TEST(CueOutput, TwoSoundsOfOneRunAreSummed) {
  OutRig rig;
  {
    // The second sound joins while the first run is being opened.
    rig.out->play(std::vector<int16_t>(1920, 1000), "");
    rig.out->play(std::vector<int16_t>(960, 500), "");
  }
  EXPECT_EQ(rig.runs.size(), 1u);
  rig.Join();
  auto played = rig.va->played();
  ASSERT_GE(played.size(), 2u * 1920);
  EXPECT_EQ(played[0], 1500);
  EXPECT_EQ(played[1], 1500);  // both channels
  EXPECT_EQ(played[2 * 960], 1000);
}

TEST(CueOutput, ADeviceThatStopsCallingBackEndsTheRunAfterASecond) {
  OutRig rig;
  rig.before_tick = [&](int tick) {
    if (tick == 3) rig.va->SetStall(true);
  };
  rig.out->play(std::vector<int16_t>(96000, 100), "");
  rig.Join();
  EXPECT_EQ(rig.ticks, 2 + CueOutput::kStuckTicks);  // two ticks of sound, then none
  EXPECT_FALSE(rig.out->active());
  EXPECT_EQ(rig.va->liveStreams(), 0u);
  rig.va->SetStall(false);
  rig.out->play(std::vector<int16_t>(960, 100), "");  // the next one tries again
  rig.Join();
  EXPECT_EQ(rig.va->opened().size(), 2u);
}

// A sink waking up or a headset bringing up its profile takes its first fill and then
// nothing for a while: the cue waits for it and sounds whole.
TEST(CueOutput, ADeviceThatBeginsLatePlaysTheWholeCue) {
  OutRig rig;
  constexpr int kLate = 100;  // two seconds
  rig.va->SetStall(true);
  rig.before_tick = [&](int tick) {
    if (tick == kLate + 1) rig.va->SetStall(false);
  };
  std::vector<int16_t> cue(5 * 960);
  for (size_t i = 0; i < cue.size(); ++i) cue[i] = static_cast<int16_t>(i % 1000 + 1);
  rig.out->play(cue, "Mono");
  rig.Join();
  EXPECT_FALSE(rig.out->active());
  auto played = rig.va->played();
  ASSERT_GE(played.size(), cue.size());
  EXPECT_EQ(std::vector<int16_t>(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(cue.size())), cue);
  EXPECT_LE(rig.ticks, kLate + 5 + CueOutput::kIdleTicks + 1);
}

TEST(CueOutput, ADeviceThatNeverBeginsEndsTheRunAfterFiveSeconds) {
  OutRig rig;
  rig.va->SetStall(true);
  rig.out->play(std::vector<int16_t>(960, 100), "");
  rig.Join();
  EXPECT_EQ(rig.ticks, CueOutput::kStartTicks);
  EXPECT_FALSE(rig.out->active());
  EXPECT_EQ(rig.va->liveStreams(), 0u);
}

TEST(CueOutput, ADeviceThatFailsDropsTheSoundsAndTheNextTriesAgain) {
  OutRig rig;
  rig.va->FailOpen(DeviceKind::playback, "Device busy");
  ::testing::internal::CaptureStderr();
  rig.out->play(std::vector<int16_t>(960, 100), "");
  rig.Join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("media: sound: open speakers: Device busy"), std::string::npos) << log;
  EXPECT_FALSE(rig.out->active());
  rig.va->FailOpen(DeviceKind::playback, std::nullopt);
  rig.out->play(std::vector<int16_t>(960, 100), "");
  rig.Join();
  EXPECT_EQ(rig.out->played() > 0, true);
}

TEST(CueOutput, TheLoopFadesInAndEndsAfterItsFadeOut) {
  OutRig rig;
  auto loop = std::make_shared<LoopSound>();
  loop->pcm.assign(4800, 10000);
  rig.out->playLoop(loop, "");
  std::thread stop([&] {
    while (rig.ticks < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loop->stopped = true;
  });
  rig.Join();
  stop.join();
  auto played = rig.va->played();
  ASSERT_GT(played.size(), 2u * 48000);
  EXPECT_LT(played[2 * 100], 100);                 // fading in
  EXPECT_EQ(played[2 * 30000], 10000);             // full after 0.6 s
  EXPECT_EQ(played.back(), 0);                     // faded out
  EXPECT_FALSE(rig.out->active());
}

}  // namespace
}  // namespace orvy::media
