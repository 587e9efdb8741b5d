// The device object and the audio side on a real sound server: run under
// tests/media/with_pulse, which gives each test a private server with known devices. The
// server's own tools (pactl, paplay, parecord) and sox are the oracles.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/command_output.h"
#include "engine_fakes.h"
#include "media/audio/audio_io.h"
#include "media/audio/cue_output.h"
#include "media/audio/voice_audio.h"
#include "may_run_real_time.h"
#include "platform/pulse_audio.h"
#include "server_events.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Journal;
using testing::MayRunRealTime;
using testing::RecordingServices;
using testing::ServerEvents;

// Output of a shell command; fails the test when it fails.
std::string Sh(const std::string& cmd) { return orvy::testing::CommandOutput(cmd); }

std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    for (std::string col; std::getline(l, col, '\t');) cols.push_back(col);
    rows.push_back(cols);
  }
  return rows;
}

// The sample specs of our own streams ("s16le 1ch 48000Hz"); the server's loopback
// module has no client.
std::multiset<std::string> OurStreams(const char* what) {
  std::multiset<std::string> specs;
  for (auto& r : Rows(Sh(std::string("pactl list short ") + what))) {
    if (r.size() >= 5 && r[2] != "-") specs.insert(r[4]);
  }
  return specs;
}

// The source each of our capture streams records from.
std::vector<std::string> OurSources() {
  std::map<std::string, std::string> names;
  for (auto& r : Rows(Sh("pactl list short sources"))) {
    if (r.size() >= 2) names[r[0]] = r[1];
  }
  std::vector<std::string> out;
  for (auto& r : Rows(Sh("pactl list short source-outputs"))) {
    if (r.size() >= 3 && r[2] != "-") out.push_back(names[r[1]]);
  }
  return out;
}

// The numbers of this process's connections to the server.
std::set<uint32_t> OurClients() {
  std::set<uint32_t> out;
  for (const Json& c : Json::parse(Sh("pactl -f json list clients"))) {
    if (c["properties"].value("application.process.id", std::string()) == std::to_string(getpid())) {
      out.insert(c["index"].get<uint32_t>());
    }
  }
  return out;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return done();
}

std::unique_ptr<AudioIO> MakeIO(std::shared_ptr<Mixer> mixer, AudioIO::FrameFn on_frame = nullptr) {
  static std::shared_ptr<AudioBackend> backend = platform::NewPulseAudio();
  AudioIO::Parts parts;
  parts.mixer = std::move(mixer);
  parts.echo = std::make_shared<EchoRef>();
  parts.on_frame = std::move(on_frame);
  parts.clock = SteadyClock();
  auto io = AudioIO::Make(*backend, parts);
  EXPECT_TRUE(io.ok()) << (io.ok() ? "" : io.error().text());
  return io.ok() ? std::move(*io) : nullptr;
}

TEST(Pulse, ListsWhatTheServerListsAndMatchesNumberedNames) {
  auto io = MakeIO(std::make_shared<Mixer>());
  ASSERT_TRUE(io);
  for (auto [kind, what, def] : {std::tuple{DeviceKind::capture, "sources", "get-default-source"},
                                 std::tuple{DeviceKind::playback, "sinks", "get-default-sink"}}) {
    std::string default_name = Sh(std::string("pactl ") + def);
    default_name.erase(default_name.find_last_not_of('\n') + 1);
    std::vector<AudioDevice> want;
    for (const Json& d : Json::parse(Sh(std::string("pactl -f json list ") + what))) {
      // A source's "monitor_source" names the sink it monitors.
      if (kind == DeviceKind::capture && !d.value("monitor_source", std::string()).empty()) continue;
      want.push_back({d["description"], d["name"] == default_name});
    }
    auto got = io->devices(kind);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want) << what;
    EXPECT_FALSE(want.empty());
  }
  EXPECT_EQ(io->findDevice(DeviceKind::capture, "Microphone (USB Audio)"), "usbmic");
  EXPECT_EQ(io->findDevice(DeviceKind::capture, "Microphone"), "mic");
  EXPECT_EQ(io->findDevice(DeviceKind::playback, "Surround"), "surround");
  EXPECT_EQ(io->findDevice(DeviceKind::playback, "Nowhere"), std::nullopt);
}

TEST(Pulse, StreamsAreSigned16BitAt48kHzWithTheirChannels) {
  auto mixer = std::make_shared<Mixer>();
  auto mono = MakeIO(mixer);
  auto stereo = MakeIO(mixer);
  ASSERT_TRUE(mono && stereo);
  ASSERT_TRUE(mono->start("Microphone", "Speakers", 1).ok());
  ASSERT_TRUE(stereo->start("Microphone (2- USB Audio)", "Surround", 2).ok());
  EXPECT_EQ(OurStreams("source-outputs"), (std::multiset<std::string>{"s16le 1ch 48000Hz", "s16le 2ch 48000Hz"}));
  EXPECT_EQ(OurStreams("sink-inputs"), (std::multiset<std::string>{"s16le 2ch 48000Hz", "s16le 6ch 48000Hz"}));
  EXPECT_TRUE(Eventually([&] { return mono->running(true) && stereo->running(true); }));
  mono->close();
  stereo->stop();
  EXPECT_TRUE(OurStreams("source-outputs").empty());
  EXPECT_TRUE(OurStreams("sink-inputs").empty());
}

TEST(Pulse, AToneInTheRoomReachesTheFrameReceiverAtItsLevel) {
  std::mutex mu;
  double loudest = -200;
  size_t frames = 0;
  bool whole = true;
  auto io = MakeIO(std::make_shared<Mixer>(), [&](std::span<const int16_t> frame, int ch, TimePoint) {
    double sum = 0;
    for (int16_t s : frame) sum += double(s) * s;
    double db = 10 * std::log10(std::max(sum / frame.size(), 1e-9) / (32768.0 * 32768.0));
    std::lock_guard lock(mu);
    loudest = std::max(loudest, db);
    ++frames;
    whole = whole && frame.size() == 960 && ch == 1;
  });
  ASSERT_TRUE(io);
  ASSERT_TRUE(io->start("Microphone", "Mono", 1).ok());
  std::string dir = std::getenv("XDG_RUNTIME_DIR");
  // 440 Hz at a quarter of full scale: -12 dBFS peak, -15.05 dBFS RMS.
  Sh("sox -n -r 48000 -c 1 -b 16 " + dir + "/tone.wav synth 1 sine 440 vol 0.25");
  Sh("paplay -d room " + dir + "/tone.wav");
  std::this_thread::sleep_for(milliseconds(200));
  io->close();
  std::lock_guard lock(mu);
  EXPECT_TRUE(whole);
  EXPECT_GT(frames, 40u);
  EXPECT_NEAR(loudest, -15.05, 0.5);
}

// Plays a steady mix (left 8000, right 2000) on a device and records its monitor until
// 0.5 s of frames that sound came (silence before the first render and in a gap under
// load is skipped); answers those frames.
std::vector<std::vector<int16_t>> RecordTheMix(const std::string& device, const std::string& sink, int channels,
                                               const std::string& map) {
  auto mixer = std::make_shared<Mixer>();
  mixer->addLocalSource("tone");
  auto io = MakeIO(mixer);
  if (!io) return {};
  std::atomic<bool> stop{false};
  std::vector<int16_t> frame;
  for (int i = 0; i < 960; ++i) frame.insert(frame.end(), {8000, 2000});
  std::thread feeder([&] {
    while (!stop) {
      if (mixer->backlog("tone").first < 3) mixer->pushFrame("tone", frame, 2);
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  EXPECT_TRUE(io->listen(device).ok());
  std::string cmd = "timeout 20 parecord --raw --latency-msec=50 -d " + sink +
                    ".monitor --format=s16le --rate=48000 --channels=" + std::to_string(channels) +
                    " --channel-map=" + map;
  std::vector<std::vector<int16_t>> sounding;
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    std::vector<int16_t> f(static_cast<size_t>(channels));
    while (sounding.size() < 24000 && fread(f.data(), 2, f.size(), p) == f.size()) {
      if (std::any_of(f.begin(), f.end(), [](int16_t v) { return v != 0; })) sounding.push_back(f);
    }
    pclose(p);  // parecord ends on its next write into the closed pipe
  }
  stop = true;
  feeder.join();
  io->close();
  EXPECT_EQ(sounding.size(), 24000u) << cmd;
  return sounding;
}

TEST(Pulse, SurroundGetsLeftAndRightAndSilenceElsewhere) {
  for (const auto& f : RecordTheMix("Surround", "surround", 6, "surround-51")) {
    ASSERT_EQ(f, (std::vector<int16_t>{8000, 2000, 0, 0, 0, 0}));
  }
}

TEST(Pulse, MonoGetsTheMeanOfLeftAndRight) {
  for (const auto& f : RecordTheMix("Mono", "mono", 1, "mono")) ASSERT_EQ(f, std::vector<int16_t>{5000});
}

// The chosen microphone's module goes away and comes back; the watchdog follows.
TEST(Pulse, TheWatchdogOpensTheDefaultAndMovesBack) {
  Journal journal;
  RecordingServices services(journal);
  VoiceAudioOptions o;
  o.backend = platform::NewPulseAudio();
  auto audio = std::make_unique<VoiceAudio>(services, o);
  services.SetChannel("c1");
  {
    std::lock_guard lock(services.mu());
    services.fields().settings.input_device = "Microphone (USB Audio)";
    audio->beginCallLocked(nullptr, nullptr, true);
  }
  ASSERT_TRUE(audio->startAudio().ok());
  EXPECT_EQ(OurSources(), std::vector<std::string>{"usbmic"});

  std::string module, args;
  for (auto& r : Rows(Sh("pactl list short modules"))) {
    if (r.size() >= 3 && r[2].find("source_name=usbmic") != std::string::npos) module = r[0], args = r[2];
  }
  ASSERT_FALSE(module.empty());

  std::thread watch([&] { audio->watchAudio(); });
  auto tick = [&] {
    ASSERT_TRUE(services.clock.AwaitPending(1));
    services.clock.Advance(VoiceAudio::kWatchEvery);
    ASSERT_TRUE(services.clock.AwaitPending(1));
  };
  ::testing::internal::CaptureStderr();
  const std::set<uint32_t> connections = OurClients();
  Sh("pactl unload-module " + module);
  EXPECT_TRUE(Eventually([&] { return !audio->audioRunning(); }));
  tick();
  tick();
  EXPECT_EQ(OurSources(), std::vector<std::string>{"mic"});
  EXPECT_TRUE(audio->audioRunning());
  EXPECT_TRUE(audio->devicesNow()->inMissing());
  // The streams were reopened on the connections they had.
  EXPECT_EQ(OurClients(), connections);

  std::string quoted;
  for (char c : args) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  Sh("pactl load-module module-remap-source '" + quoted + "'");
  tick();
  EXPECT_EQ(OurSources(), std::vector<std::string>{"usbmic"});
  EXPECT_FALSE(audio->devicesNow()->inMissing());
  EXPECT_EQ(OurClients(), connections);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("media: the microphone or speakers had stopped; opened them again"), std::string::npos) << log;
  EXPECT_NE(log.find("media: the microphone or speakers picked in settings are back; opened them again"),
            std::string::npos)
      << log;

  services.Close();
  watch.join();
  audio.reset();
  EXPECT_TRUE(OurSources().empty());
}

// Studio sound goes live in a call once the room's budget gives it a bitrate: the
// microphone reopens in stereo and the chain gets stereo frames; without the budget it
// reopens in mono and the frames are a voice's again.
TEST(Pulse, TheStudioSwitchReopensTheMicrophoneInStereoThenMono) {
  Journal journal;
  RecordingServices services(journal);
  VoiceAudioOptions o;
  o.backend = platform::NewPulseAudio();
  std::atomic<size_t> frame_size{0};  // of the last frame the chain metered
  o.spy = [&](std::string_view stage, std::span<const int16_t> frame) {
    if (stage == "level") frame_size = frame.size();
  };
  auto audio = std::make_unique<VoiceAudio>(services, o);
  services.SetChannel("c1");
  {
    std::lock_guard lock(services.mu());
    services.fields().settings.studio = true;
    audio->beginCallLocked(nullptr, nullptr, true);
  }
  ASSERT_TRUE(audio->startAudio().ok());
  using Specs = std::multiset<std::string>;
  EXPECT_EQ(OurStreams("source-outputs"), Specs{"s16le 1ch 48000Hz"}) << "no studio sound without a budget for it";
  EXPECT_TRUE(Eventually([&] { return frame_size == 960; }));

  ::testing::internal::CaptureStderr();
  // The budget reaches the switch through the ladders, which the engine's side asks to
  // recompute it (here the recording stand-in): asked here in its place.
  auto switchTo = [&](int64_t studio_kbps, const char* spec, size_t frame) {
    audio->tellSound({.voice_kbps = 64, .share_sound_kbps = 128, .studio_kbps = studio_kbps});
    audio->updateStudio();
    EXPECT_TRUE(Eventually([&] { return OurStreams("source-outputs") == Specs{spec}; })) << spec;
    frame_size = 0;
    EXPECT_TRUE(Eventually([&] { return frame_size == frame; })) << frame;
  };
  switchTo(256, "s16le 2ch 48000Hz", 1920);
  switchTo(0, "s16le 1ch 48000Hz", 960);
  services.JoinTasks();
  std::string log = ::testing::internal::GetCapturedStderr();
  const size_t live = log.find("media: our voice goes out as studio sound");
  const size_t voice = log.find("media: our voice goes out as a voice again");
  EXPECT_NE(live, std::string::npos) << log;
  EXPECT_NE(voice, std::string::npos) << log;
  EXPECT_LT(live, voice) << log;
  EXPECT_EQ(log.find("media: our voice goes out", voice + 1), std::string::npos) << "each switch once: " << log;

  services.Close();
  audio.reset();
  EXPECT_TRUE(OurStreams("source-outputs").empty());
}

// PulseAudio 16 aborts when a connection ends while another of its threads still frees a
// piece of the sound that connection played, as a loop from the speakers' monitor into the
// room holds it: streams are deleted before anything else of their connection, reopened
// streams keep their connections, and a connection that played outlives its last stream by
// the time the server may hold that sound.
TEST(Pulse, StreamsEndBeforeTheirConnectionsWhichOutliveReopensAndWhatWasPlayed) {
  ServerEvents clients("client");
  auto ctx = platform::NewPulseAudio()->newContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  std::set<uint32_t> connections;
  std::chrono::steady_clock::time_point ending;  // as the last stream began to close
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> heard{0}, played{0};
    auto capture = (*ctx)->openCapture("", 1, [&](std::span<const int16_t>) { ++heard; });
    int64_t at = 0;  // the playback thread's
    auto playback = (*ctx)->openPlayback("", [&](std::span<int16_t> out, int frames) {
      const size_t channels = out.size() / static_cast<size_t>(frames);
      for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(at + int64_t(i / channels)) / 48000));
      }
      at += frames;
      ++played;
    });
    ASSERT_TRUE(capture.ok() && playback.ok());
    ASSERT_TRUE((*capture)->start().ok() && (*playback)->start().ok());
    // The tone goes round the loop into the room while the streams close.
    EXPECT_TRUE(Eventually([&] { return heard > 20 && played > 20; }));
    if (round == 0) {
      connections = OurClients();
      EXPECT_EQ(connections.size(), 3u) << "the listings', the microphone's and the speakers' connections";
    }
    EXPECT_EQ(OurClients(), connections) << "round " << round;
    (*capture)->close();
    ending = std::chrono::steady_clock::now();
    (*playback)->close();
    // Gone from the server as close returned, while their connections stay.
    EXPECT_TRUE(OurStreams("source-outputs").empty());
    EXPECT_TRUE(OurStreams("sink-inputs").empty());
    EXPECT_EQ(OurClients(), connections) << "round " << round;
  }
  (*ctx)->close();
  EXPECT_TRUE(OurClients().empty());
  // Each of our connections went, the speakers' one no sooner than the server could still
  // hold its sound.
  std::optional<std::chrono::steady_clock::time_point> last;
  for (uint32_t c : connections) {
    std::optional<std::chrono::steady_clock::time_point> gone;
    EXPECT_TRUE(Eventually([&] { return (gone = clients.removedAt(c)).has_value(); })) << "client " << c;
    if (gone && (!last || *gone > *last)) last = gone;
  }
  ASSERT_TRUE(last);
  EXPECT_GE(*last - ending, platform::kServerHoldsPlayed);
}

// The speakers' connection copies its sound into its messages: a block in shared memory
// comes back from the server once played, a second turn of the speakers' thread for every
// period. The microphone's connection still takes the server's blocks in shared memory.
TEST(Pulse, TheSpeakersConnectionSharesNoMemoryWithTheServer) {
  auto ctx = platform::NewPulseAudio()->newContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  std::atomic<int> heard{0}, played{0};
  auto capture = (*ctx)->openCapture("", 1, [&](std::span<const int16_t>) { ++heard; });
  auto playback = (*ctx)->openPlayback("", [&](std::span<int16_t> out, int) {
    for (int16_t& s : out) s = 0;
    ++played;
  });
  ASSERT_TRUE(capture.ok() && playback.ok());
  ASSERT_TRUE((*capture)->start().ok() && (*playback)->start().ok());
  EXPECT_TRUE(Eventually([&] { return heard > 20 && played > 20; })) << "copied sound still flows";
  // Each stream's connection, by the server's own lists, and what that connection told it.
  auto no_shared_memory = [](const std::string& streams) {
    std::set<uint32_t> ours = OurClients();
    std::optional<std::string> said;
    for (const Json& s : Json::parse(Sh("pactl -f json list " + streams))) {
      // pactl gives a stream's client as text, none for a module's own stream.
      if (!s["client"].is_string()) continue;
      const uint32_t client = static_cast<uint32_t>(std::stoul(s["client"].get<std::string>()));
      if (!ours.count(client)) continue;
      for (const Json& c : Json::parse(Sh("pactl -f json list clients"))) {
        if (c["index"].get<uint32_t>() == client) {
          said = c["properties"].value(platform::kNoSharedMemory, std::string("(not said)"));
        }
      }
    }
    return said;
  };
  EXPECT_EQ(no_shared_memory("sink-inputs"), "yes");
  EXPECT_EQ(no_shared_memory("source-outputs"), "(not said)");
  (*capture)->close();
  (*playback)->close();
  (*ctx)->close();
}

// The policy of the calling thread, without the reset-on-fork flag.
int Policy() {
  int policy = -1;
  sched_param p{};
  pthread_getschedparam(pthread_self(), &policy, &p);
  return policy & ~SCHED_RESET_ON_FORK;
}

// The calling thread: its name and id.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name + std::string(" ") + std::to_string(gettid());
}

// The names of the threads in a set of ThreadName()s; EXPECTs one thread.
std::string TheOneThread(const std::set<std::string>& seen) {
  EXPECT_EQ(seen.size(), 1u) << "callbacks from more than one thread";
  return seen.empty() ? "" : seen.begin()->substr(0, seen.begin()->find(' '));
}

// Each stream's callbacks run on its own connection's loop thread, and nowhere else: the
// speakers' sound is rendered and written inside the server's request, where a write wakes
// no other thread and costs the loop no extra turn.
TEST(Pulse, TheStreamsCallBackOnRealTimeThreadsWhereGranted) {
  const bool may = MayRunRealTime();
  ::testing::internal::CaptureStderr();
  auto ctx = platform::NewPulseAudio()->newContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  std::atomic<int> captureWith{-1}, playbackWith{-1};
  std::mutex names_mu;
  std::set<std::string> captureOn, playbackOn;
  std::atomic<int> renders{0};
  auto capture = (*ctx)->openCapture("", 1, [&](std::span<const int16_t>) {
    captureWith = Policy();
    std::lock_guard lock(names_mu);
    captureOn.insert(ThreadName());
  });
  auto playback = (*ctx)->openPlayback("", [&](std::span<int16_t> out, int) {
    std::fill(out.begin(), out.end(), int16_t{0});
    playbackWith = Policy();
    std::lock_guard lock(names_mu);
    playbackOn.insert(ThreadName());
    ++renders;
  });
  ASSERT_TRUE(capture.ok() && playback.ok());
  ASSERT_TRUE((*capture)->start().ok() && (*playback)->start().ok());
  // Several renders, so that a render that moved off the loop shows as more than one thread.
  EXPECT_TRUE(Eventually([&] { return captureWith >= 0 && renders >= 4; }));
  (*capture)->close();
  (*playback)->close();
  std::string log = ::testing::internal::GetCapturedStderr();
  const int want = may ? SCHED_RR : SCHED_OTHER;
  EXPECT_EQ(captureWith, want);
  EXPECT_EQ(playbackWith, want);
  EXPECT_EQ(TheOneThread(captureOn), "sound-in");
  EXPECT_EQ(TheOneThread(playbackOn), "sound-out");
  const std::string line = may ? "media: the sound threads run real-time (round-robin, priority 4)"
                               : "media: the sound threads run at ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("media: the sound threads run"), log.rfind("media: the sound threads run")) << "told once";
}

// The sink each of our playback streams plays on.
std::vector<std::string> OurSinks() {
  std::map<std::string, std::string> names;
  for (auto& r : Rows(Sh("pactl list short sinks"))) {
    if (r.size() >= 2) names[r[0]] = r[1];
  }
  std::vector<std::string> out;
  for (auto& r : Rows(Sh("pactl list short sink-inputs"))) {
    if (r.size() >= 3 && r[2] != "-") out.push_back(names[r[1]]);
  }
  return out;
}

// Plays a quiet looped sound on the cue output's device named so until the server lists
// one of our streams (or the run ends without one), and answers the sinks our streams
// played on meanwhile. The loop is stopped then, and its run ends once it faded out: a
// sound of fixed length had to last long enough for a loaded machine's listing, and every
// run waited for all of it.
std::set<std::string> CueSinks(CueOutput& cues, const std::string& device) {
  auto loop = std::make_shared<LoopSound>();
  loop->pcm.assign(960, 100);
  cues.playLoop(loop, device);
  std::set<std::string> seen;
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& s : OurSinks()) seen.insert(s);
    return !seen.empty() || !cues.active();
  }));
  loop->stopped = true;
  EXPECT_TRUE(Eventually([&] { return !cues.active(); }));
  return seen;
}

// The server dies and a new one comes up with the same devices, as when a desktop's sound
// server crashes or restarts: the same objects list devices again, the watchdog reopens the
// chosen microphone (not the default), and the cue output finds its chosen device.
TEST(Pulse, AServerRestartedMidCallListsReopensTheChosenMicAndPlaysCues) {
  Journal journal;
  RecordingServices services(journal);
  VoiceAudioOptions o;
  o.backend = platform::NewPulseAudio();
  auto audio = std::make_unique<VoiceAudio>(services, o);
  CueOutput::Parts cue_parts;
  cue_parts.backend = o.backend;
  auto cues = std::make_shared<CueOutput>(std::move(cue_parts));
  EXPECT_EQ(CueSinks(*cues, "Surround"), std::set<std::string>{"surround"});
  services.SetChannel("c1");
  {
    std::lock_guard lock(services.mu());
    services.fields().settings.input_device = "Microphone (USB Audio)";
    audio->beginCallLocked(nullptr, nullptr, true);
  }
  ASSERT_TRUE(audio->startAudio().ok());
  EXPECT_EQ(OurSources(), std::vector<std::string>{"usbmic"});

  std::thread watch([&] { audio->watchAudio(); });
  auto tick = [&] {
    ASSERT_TRUE(services.clock.AwaitPending(1));
    services.clock.Advance(VoiceAudio::kWatchEvery);
    ASSERT_TRUE(services.clock.AwaitPending(1));
  };
  ::testing::internal::CaptureStderr();
  Sh("\"$ORVY_WITH_PULSE\" --restart");
  EXPECT_TRUE(Eventually([&] { return !audio->audioRunning(); }));
  tick();
  tick();
  EXPECT_EQ(OurSources(), std::vector<std::string>{"usbmic"});
  EXPECT_TRUE(audio->audioRunning());
  EXPECT_FALSE(audio->devicesNow()->inMissing());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("media: the microphone or speakers had stopped; opened them again"), std::string::npos) << log;

  auto inputs = audio->InputDevices();
  ASSERT_TRUE(inputs.ok()) << inputs.error().text();
  EXPECT_EQ(*inputs, (std::vector<AudioDevice>{{"Microphone", true}, {"Microphone (2- USB Audio)", false}}));

  services.Close();
  watch.join();
  audio.reset();
  EXPECT_TRUE(OurSources().empty());
  EXPECT_TRUE(OurSinks().empty());
  EXPECT_EQ(CueSinks(*cues, "Surround"), std::set<std::string>{"surround"});
}

}  // namespace
}  // namespace orvy::media
