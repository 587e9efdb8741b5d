/*
 * Runs the audio device object against a virtual sound system, so that device choice, frame
 * cutting, channel mapping and error texts can be checked without hardware. A typical test builds
 * a Rig, makes an AudioIO from it, opens streams with start or listen, and then moves sound with
 * Run. Captured sound comes back through the on_frame callback into the Rig's lists; played sound
 * goes from the shared Mixer to the virtual speakers and, as mono, into the shared EchoRef.
 */
#include "media/audio/audio_io.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "media/virtual_audio.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using testing::VirtualAudio;

// The match takes two passes: the exact name over the whole list, then both names with a leading
// "N- " inside the parentheses left out, where the first hit wins. -1 means no device, which is
// also the answer to an empty wish.
TEST(MatchDevice, ExactFirstThenWithoutTheDeviceNumber) {
  const std::vector<std::string> names = {"MacBook Microphone", "Microphone (2- USB Audio)", "Microphone (USB Audio)",
                                          "Headset (12- Jabra)"};
  struct Case {
    std::string want;
    int index;
  };
  const Case cases[] = {
      {"Microphone (USB Audio)", 2},     // an exact name wins over the numbered one before it
      {"Microphone (2- USB Audio)", 1},
      {"Microphone (7- USB Audio)", 1},  // another number: the first that matches without it
      {"Headset (Jabra)", 3},            // listed with a number, wanted without
      {"Headset (3- Jabra)", 3},
      {"Headset (3-Jabra)", -1},         // no blank after the hyphen
      {"", -1},
      {"Line In", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(AudioIO::matchDevice(names, c.want), c.index) << c.want;
  // The other way round: the wish has the number and the list does not.
  EXPECT_EQ(AudioIO::matchDevice({"Microphone (USB Audio)"}, "Microphone (2- USB Audio)"), 0);
  EXPECT_EQ(AudioIO::matchDevice({}, "x"), -1);
}

TEST(ToSpeakers, MapsStereoOntoTheDevicesChannels) {
  struct Case {
    int channels;
    std::vector<int16_t> first_frame;
  };
  // A device with more than two channels gets left and right on its first two and silence on the
  // rest.
  const Case cases[] = {
      {1, {-150}},                 // (100 + -401) / 2, truncated towards zero
      {2, {100, -401}},
      {6, {100, -401, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Mixer mixer;
    mixer.addLocalSource("tone");
    std::vector<int16_t> frame;
    for (int i = 0; i < 960; ++i) frame.insert(frame.end(), {100, -401});
    mixer.pushFrame("tone", frame, 2);
    EchoRef echo;
    std::vector<int16_t> scratch;
    // Filled with a pattern, so a sample that toSpeakers leaves unwritten shows up; the zeros of
    // the six-channel case must really be written.
    std::vector<int16_t> out(static_cast<size_t>(960 * c.channels), 0x5555);
    // The channel count is not passed: it follows from the length of out over the 960 frames, so
    // out has to be an exact multiple.
    toSpeakers(mixer, &echo, scratch, out, 960, TimePoint{} + milliseconds(5));
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + c.channels), c.first_frame) << c.channels;
    EXPECT_EQ(std::vector<int16_t>(out.end() - c.channels, out.end()), c.first_frame) << c.channels;
    // The same size for one, two and six channels: the scratch buffer does not depend on the
    // device.
    EXPECT_EQ(scratch.size(), 7680u);
    std::vector<int16_t> mono(1);
    echo.read(0, mono);
    // The echo reference is the mono mix whatever the device plays: (100 - 401) / 2 = -150.5, cut
    // to -150.
    EXPECT_EQ(mono[0], -150) << c.channels;
    EXPECT_EQ(echo.written(), 960);
  }
}

// A device object on the virtual sound system with the usual devices.
struct Rig {
  // The first microphone is the default one, which the tests below count on when they ask for ""
  // or for a name not listed.
  Rig() {
    va.Add(DeviceKind::capture, {"mic", "Microphone", 1});
    va.Add(DeviceKind::capture, {"usb", "Microphone (2- USB Audio)", 2});
    va.Add(DeviceKind::playback, {"spk", "Speakers", 2});
    va.Add(DeviceKind::playback, {"mono", "Mono", 1});
  }
  // The callback holds a pointer to this Rig, so the Rig must outlive the AudioIO; the tests
  // declare it first for that. A failed Make is noted as a test failure and gives null.
  std::unique_ptr<AudioIO> Make() {
    AudioIO::Parts parts;
    parts.mixer = mixer;
    parts.echo = echo;
    parts.clock = [] { return TimePoint{}; };
    parts.on_frame = [this](std::span<const int16_t> frame, int ch, TimePoint) {
      // The callback may come on another thread than the test's, so both lists change under mu.
      // The samples are copied, as the span is a view of the caller's buffer.
      std::lock_guard lock(mu);
      frames.emplace_back(frame.begin(), frame.end());
      channels.push_back(ch);
    };
    auto io = AudioIO::Make(va, std::move(parts));
    EXPECT_TRUE(io.ok());
    return io.ok() ? std::move(*io) : nullptr;
  }
  // Returns a copy, so a test can look at it without holding mu.
  std::vector<std::vector<int16_t>> Frames() {
    std::lock_guard lock(mu);
    return frames;
  }
  void Clear() {
    std::lock_guard lock(mu);
    frames.clear();
    channels.clear();
  }

  VirtualAudio va;
  std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>();
  std::shared_ptr<EchoRef> echo = std::make_shared<EchoRef>();
  std::mutex mu;
  std::vector<std::vector<int16_t>> frames;
  std::vector<int> channels;
};

// Each frame holds the next 960 frames of the device's counter, channels interleaved.
void ExpectWholeFrames(const std::vector<std::vector<int16_t>>& frames, int ch) {
  // Frame k must start at count k * 960, so sample 5 of frame 2 is count 1925. One lost or doubled
  // sample shifts all that follow and fails here. The count starts from zero for each list given,
  // so a list may hold the frames of one opened stream only.
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k].size(), size_t(960 * ch));
    for (int i = 0; i < 960; ++i) {
      for (int c = 0; c < ch; ++c) {
        ASSERT_EQ(frames[k][size_t(i * ch + c)], VirtualAudio::Counter(int64_t(k) * 960 + i, c))
            << "frame " << k << " sample " << i << " channel " << c;
      }
    }
  }
}

TEST(AudioIO, CutsAnyChunksIntoWholeFramesAndStartsAfreshOnReopen) {
  Rig rig;
  auto io = rig.Make();
  // Chunks shorter than, equal to and longer than a frame. Together they are 4351 samples, four
  // frames and 511 over, so the cutter has to carry a rest from chunk to chunk.
  rig.va.SetChunks({441, 1024, 7, 960, 1919});
  ASSERT_TRUE(io->start("", "", 1).ok());
  rig.va.Run(milliseconds(400));
  auto mono = rig.Frames();
  // 400 ms is 20 frames of 20 ms; the bound leaves room for samples still waiting for a full chunk
  // or a full frame.
  EXPECT_GE(mono.size(), 17u);
  ExpectWholeFrames(mono, 1);

  // Studio sound: capture reopens in stereo; no mono sample is left in front of it.
  io->stopCapture();
  // Cleared after the stop, so that a last mono frame cannot land among the stereo ones.
  rig.Clear();
  ASSERT_TRUE(io->startCapture("", 2).ok());
  rig.va.Run(milliseconds(400));
  auto stereo = rig.Frames();
  EXPECT_GE(stereo.size(), 17u);
  ExpectWholeFrames(stereo, 2);
  std::lock_guard lock(rig.mu);
  // Reads the list directly because the lock is already held; calling Frames here would lock mu
  // twice.
  for (int ch : rig.channels) EXPECT_EQ(ch, 2);
}

TEST(AudioIO, OpensTheNamedDevicesOrTheDefault) {
  Rig rig;
  auto io = rig.Make();
  // The wish has no number but the listed device has; it still counts as found, so inMissing stays
  // false below.
  ASSERT_TRUE(io->start("Microphone (USB Audio)", "Mono", 2).ok());
  auto opened = rig.va.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].device, "usb");
  EXPECT_EQ(opened[1].device, "mono");
  EXPECT_EQ(opened[1].channels, 1);
  EXPECT_FALSE(io->inMissing());
  rig.va.Run(milliseconds(40));
  EXPECT_TRUE(io->running(true));

  ASSERT_TRUE(io->start("Line In", "", 1).ok());
  // opened() keeps the earlier two streams, so index 2 is the microphone of this second start. The
  // wanted one is not there and the default takes its place.
  EXPECT_EQ(rig.va.opened()[2].device, "mic");
  EXPECT_TRUE(io->inMissing());
  EXPECT_FALSE(io->returned());
  rig.va.Add(DeviceKind::capture, {"line", "Line In", 1});
  // The wanted device has appeared while the default stands in for it. Stopping capture ends the
  // wish, and with it both answers.
  EXPECT_TRUE(io->returned());
  io->stopCapture();
  EXPECT_FALSE(io->inMissing());
  EXPECT_FALSE(io->returned());
  // What is left is the speakers of the second start; the streams of the first were closed by it.
  EXPECT_EQ(rig.va.liveStreams(), 1u);
}

TEST(AudioIO, ListsDevicesInTheSystemsOrder) {
  Rig rig;
  // 254 bytes and a two-byte letter, 256 in all. The name comes back as 254 bytes: the cut drops
  // the whole letter and does not leave half of it, which would be broken UTF-8.
  rig.va.Add(DeviceKind::playback, {"long", std::string(254, 'x') + "\xc3\xa9", 2});
  auto io = rig.Make();
  auto inputs = io->devices(DeviceKind::capture);
  ASSERT_TRUE(inputs.ok());
  EXPECT_EQ(*inputs, (std::vector<AudioDevice>{{"Microphone", true}, {"Microphone (2- USB Audio)", false}}));
  auto outputs = io->devices(DeviceKind::playback);
  ASSERT_TRUE(outputs.ok());
  ASSERT_EQ(outputs->size(), 3u);
  EXPECT_EQ((*outputs)[2].name, std::string(254, 'x'));
}

// The text names the step and the device in front of the system's own words. Capture opens first,
// so a failure of the speakers must also close the microphone already open: no stream is left in
// any case.
TEST(AudioIO, WrapsTheSystemsErrors) {
  struct Case {
    std::string name;
    std::function<void(VirtualAudio&)> script;
    std::string want;
    size_t live;  // streams left open
  };
  const Case cases[] = {
      {"capture open", [](VirtualAudio& va) { va.FailOpen(DeviceKind::capture, "No such entity"); },
       "open microphone: No such entity", 0},
      {"capture start", [](VirtualAudio& va) { va.FailStart(DeviceKind::capture, "Bad state"); },
       "start microphone: Bad state", 0},
      {"playback open", [](VirtualAudio& va) { va.FailOpen(DeviceKind::playback, "Access denied"); },
       "open speakers: Access denied", 0},
      {"playback start", [](VirtualAudio& va) { va.FailStart(DeviceKind::playback, "Timeout"); },
       "start speakers: Timeout", 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto io = rig.Make();
    c.script(rig.va);
    Status st = io->start("", "", 1);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(rig.va.liveStreams(), c.live) << c.name;
    EXPECT_FALSE(io->running(false));
  }
}

TEST(AudioIO, ContextErrorsAndClose) {
  Rig rig;
  rig.va.FailContext("Connection refused");
  // Empty parts will do, as the context fails before they matter.
  auto failed = AudioIO::Make(rig.va, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "audio context: Connection refused");
  rig.va.FailContext(std::nullopt);

  auto io = rig.Make();
  ASSERT_TRUE(io->start("", "", 1).ok());
  io->close();
  // A second close has nothing left to do and must do no harm.
  io->close();
  EXPECT_EQ(rig.va.liveStreams(), 0u);
  for (Status st : {io->start("", "", 1), io->listen(""), io->startCapture("", 1)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "audio context closed");
  }
  auto list = io->devices(DeviceKind::capture);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "audio context closed");
}

TEST(AudioIO, PlaysTheMixAndFeedsTheEchoReference) {
  Rig rig;
  auto io = rig.Make();
  // listen opens the speakers alone, hence running(false) holds and running(true) does not further
  // down.
  ASSERT_TRUE(io->listen("Mono").ok());
  rig.mixer->addLocalSource("c");
  std::vector<int16_t> frame;
  for (int i = 0; i < 960; ++i) frame.insert(frame.end(), {1000, 3000});
  rig.mixer->pushFrame("c", frame, 2);
  // 20 ms takes exactly the one frame pushed. On the mono device a stereo pair becomes (1000 +
  // 3000) / 2 = 2000.
  rig.va.Run(milliseconds(20));
  auto played = rig.va.played();
  ASSERT_EQ(played.size(), 960u);
  EXPECT_EQ(played[0], 2000);
  EXPECT_EQ(rig.echo->written(), 960);
  EXPECT_TRUE(io->running(false));
  EXPECT_FALSE(io->running(true));
  // The speakers go away: the stream stops counting as running.
  rig.va.Remove(DeviceKind::playback, "mono");
  EXPECT_FALSE(io->running(false));
}

TEST(AudioIO, AStalledDeviceCallsNothingAndStillLooksStarted) {
  Rig rig;
  auto io = rig.Make();
  ASSERT_TRUE(io->start("", "", 1).ok());
  rig.va.SetStall(true);
  rig.va.Run(milliseconds(200));
  EXPECT_TRUE(rig.Frames().empty());
  EXPECT_TRUE(rig.va.played().empty());
  // running cannot tell a stalled device from a working one; the sign is that no frames come and
  // the echo reference has no clock yet.
  EXPECT_TRUE(io->running(true));
  EXPECT_FALSE(rig.echo->clock(TimePoint{}));
  rig.va.SetStall(false);
  rig.va.Run(milliseconds(40));
  // Exactly the 40 ms since the stall ended: the 200 ms spent stalled are not made up for.
  EXPECT_EQ(rig.Frames().size(), 2u);
}

// A stream's callback may wait for the engine's state lock while a close waits for that
// callback: debug builds stop a device operation made under the lock.
TEST(AudioIODeathTest, NoDeviceOperationUnderTheEngineLock) {
  // This style runs the test program anew for the dying part instead of only forking, which
  // matters once threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rig rig;
  std::mutex engine_mu;
  AudioIO::Parts parts;
  parts.mixer = rig.mixer;
  parts.engine_mu = &engine_mu;
  auto io = AudioIO::Make(rig.va, parts);
  ASSERT_TRUE(io.ok());
  // Without the lock the same kind of call works, so the death below is due to the lock.
  EXPECT_TRUE((*io)->listen("").ok());
  EXPECT_DEATH(
      {
        std::lock_guard lock(engine_mu);
        (*io)->stop();
      },
      "under the engine's state lock");
}

}  // namespace
}  // namespace orvy::media
