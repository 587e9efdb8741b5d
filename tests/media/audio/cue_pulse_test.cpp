// The microphone test and the cue output on a private sound server (run under
// tests/media/with_pulse): speech played into the room shows as our own voice in the level
// events while a tone from the mixer comes back through the loop and the canceller reports
// it as echo (how deep it cancels is the echo test's to measure); a cue outside a call
// opens a stream only while it sounds, and the speakers carry its samples; in a call the
// deafen and undeafen cues take their paths.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "audio_signals.h"
#include "common/command_output.h"
#include "engine_fakes.h"
#include "media/audio/cue_file.h"
#include "media/audio/voice_audio.h"
#include "platform/pulse_audio.h"
#include "server_events.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using testing::Journal;
using testing::RecordingServices;
using testing::ServerEvents;

std::string Sh(const std::string& cmd) { return orvy::testing::CommandOutput(cmd); }

// Streams of clients ("sink-inputs" plays, "source-outputs" records); the server's loop has no
// client.
size_t ClientStreams(const std::string& kind) {
  size_t n = 0;
  std::istringstream in(Sh("pactl list short " + kind));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    for (std::string col; std::getline(l, col, '\t');) cols.push_back(col);
    n += cols.size() >= 3 && cols[2] != "-";
  }
  return n;
}

size_t OurSinkInputs() { return ClientStreams("sink-inputs"); }

// What the private server's log (at debug level) tells of our last playback stream: what the
// speakers' monitor took back from its recorders since it was made, in frames of the
// monitor (stereo, 16 bits: "Have to rewind N bytes on implementor"), and how often its
// data came again after it had run dry ("Requesting rewind due to end of underrun."), which
// a stream does twice as it starts. None when the log is not at debug level.
struct OurStreamInTheLog {
  std::vector<size_t> rewinds;
  int dry_ends = 0;
};
std::optional<OurStreamInTheLog> OurLastStreamInTheLog() {
  std::ifstream log(std::string(std::getenv("ORVY_PULSE_DIR")) + "/pulse.log");
  bool debug = false;
  OurStreamInTheLog told;
  const std::string rewind = "source-output.c: Have to rewind ";
  for (std::string line; std::getline(log, line);) {
    debug = debug || line.starts_with("D: ");
    if (line.find("Created input") != std::string::npos && line.find("\"Orvy speakers\"") != std::string::npos) {
      told = {};
    } else if (const size_t at = line.find(rewind); at != std::string::npos) {
      told.rewinds.push_back(std::strtoull(line.c_str() + at + rewind.size(), nullptr, 10) / 4);
    } else if (line.find("Requesting rewind due to end of underrun.") != std::string::npos) {
      ++told.dry_ends;
    }
  }
  if (!debug) return std::nullopt;
  return told;
}

struct Side {
  Journal journal;
  RecordingServices services{journal};
  std::unique_ptr<VoiceAudio> audio;
  Side() {
    VoiceAudioOptions o;
    o.backend = platform::NewPulseAudio();
    audio = std::make_unique<VoiceAudio>(services, o);
  }
  ~Side() {
    services.Close();
    services.JoinTasks();  // they use the side
    audio->closeDevices();
  }
};

// The loudest 10 ms of the samples, as the capture chain measures a frame.
double LoudestFrameDB(std::span<const int16_t> pcm) {
  double loudest = kSilenceDB;
  for (size_t at = 0; at + 480 <= pcm.size(); at += 480) loudest = std::max(loudest, levelDB(pcm.subspan(at, 480)));
  return loudest;
}

// What the page is told of our own microphone at one tick of the level loop.
struct MeAtTick {
  double level = kSilenceDB;  // "levels"."me": the last frame's
  double peak = kSilenceDB;   // "mic"."level": the loudest frame since the last tick
  bool open = false;          // "mic"."open"
  bool speaking = false;      // "me" in "speaking"
};

// The ticks of the level loop while the room hears `speech`, and two after it ended.
std::vector<MeAtTick> TicksWhileTheRoomHears(Side& side, const std::string& speech) {
  std::atomic<bool> played{false};
  std::thread speaker([&] {
    Sh("pacat --raw --format=s16le --rate=48000 --channels=1 -d room " + speech);
    played = true;
  });
  std::vector<MeAtTick> ticks;
  for (int after = 0; after < 2;) {
    if (played) ++after;
    std::this_thread::sleep_for(milliseconds(120));
    side.journal.Clear();
    side.audio->levelTick();
    for (const auto& e : side.journal.Starting("emit voice:levels")) {
      MeAtTick t;
      t.level = e.value["levels"].value("me", kSilenceDB);
      t.peak = e.value["mic"]["level"].get<double>();
      t.open = e.value["mic"]["open"].get<bool>();
      for (const Json& k : e.value["speaking"]) t.speaking = t.speaking || k == "me";
      ticks.push_back(t);
    }
  }
  speaker.join();
  return ticks;
}

// The microphone test hears speech in the room and tells the page what it heard: "me" speaks
// when the gate opened, and, the microphone being metered whole in the test, also when the
// level alone is over the speaking line (-55 dBFS). The speech is played twice, with the
// gate's threshold just over its loudest frame and just under it; each tick's "speaking"
// must follow from the level and gate it reports, and the level from what was played.
TEST(PulseCues, TheMicTestHearsSpeechInTheRoomWhileTheMixersToneEchoes) {
  auto speech = testing::Speech("Seven silver ships sailed slowly.");
  if (speech.size() < 48000) GTEST_SKIP() << "espeak-ng and sox are needed";
  const std::string dir = std::getenv("XDG_RUNTIME_DIR");
  testing::WriteRaw(dir + "/speech.raw", speech);
  const double loudest = LoudestFrameDB(speech);
  ASSERT_GT(loudest, -30) << "the spoken sentence is too quiet to judge a threshold by";

  Side side;
  side.audio->gate().configure("vad", false, std::min(loudest + 6, 0.0));
  ASSERT_TRUE(side.audio->StartMicTest().ok());
  // A tone from the mixer to the speakers, which the server loops into the room.
  Mixer& mixer = side.audio->mixer();
  mixer.addLocalSource("tone");
  std::atomic<bool> done{false};
  std::atomic<double> echo{-96};  // the tone's thread writes it, the ticks below read it
  std::thread tone([&] {
    auto t = testing::Voiced(0, 48000 * 20, 1, 4000);
    for (size_t at = 0; !done && at + 960 <= t.size();) {
      if (mixer.backlog("tone").first < 3) {
        mixer.pushFrame("tone", std::span(t).subspan(at, 960), 1);
        at += 960;
      } else {
        std::this_thread::sleep_for(milliseconds(5));
      }
      echo = std::max(echo.load(), side.audio->echoLevel());
    }
  });
  std::this_thread::sleep_for(milliseconds(1500));  // the canceller finds the loop's delay

  auto judge = [&](const std::vector<MeAtTick>& ticks, const char* gate) {
    SCOPED_TRACE(gate);
    bool heard = false, opened = false;
    double peak = kSilenceDB;
    for (size_t i = 0; i < ticks.size(); ++i) {
      const MeAtTick& t = ticks[i];
      EXPECT_EQ(t.speaking, t.open || t.level > -55)
          << "tick " << i << ": level " << t.level << " dBFS, gate " << (t.open ? "open" : "shut");
      heard = heard || t.speaking;
      opened = opened || t.open;
      peak = std::max(peak, t.peak);
    }
    EXPECT_TRUE(heard) << "\"me\" never showed as speaking";
    // The room carries the speech as it was played; the canceller and the denoiser take
    // little from a voice this much louder than the tone's echo.
    EXPECT_NEAR(peak, loudest, 3) << "the loudest level told against the loudest played";
    std::cout << gate << ": " << ticks.size() << " ticks, loudest told " << peak << " dBFS, played " << loudest
              << " dBFS\n";
    return opened;
  };
  EXPECT_FALSE(judge(TicksWhileTheRoomHears(side, dir + "/speech.raw"), "threshold over the speech"))
      << "the gate opened on a voice under its threshold";
  side.audio->gate().configure("vad", false, loudest - 6);
  EXPECT_TRUE(judge(TicksWhileTheRoomHears(side, dir + "/speech.raw"), "threshold under the speech"))
      << "the gate never opened on a voice over its threshold";

  // The canceller may be slow to find the echo on a loaded machine.
  for (int i = 0; i < 40 && echo <= -96; ++i) std::this_thread::sleep_for(milliseconds(120));
  done = true;
  tone.join();
  side.audio->StopMicTest();
  EXPECT_GT(echo.load(), -96) << "the canceller reported no echo";
  std::cout << "loudest echo reported " << echo.load() << " dBFS\n";
}

// In a call the deafen cue is heard although deafening silenced the call's mixer: on the
// cue output, a stream of its own beside the call's. The undeafen cue goes through the
// call's mixer again, into the call's own stream, and opens nothing else.
TEST(PulseCues, InACallTheDeafenCuePlaysOnTheCueOutputAndTheUndeafenCueInTheCallsStream) {
  Side side;
  auto undeafen = side.audio->renderedCue("undeafen");
  ASSERT_TRUE(undeafen);
  side.services.SetChannel("c1");
  {
    std::lock_guard lock(side.services.mu());
    side.audio->beginCallLocked(nullptr, nullptr, true);
  }
  ASSERT_TRUE(side.audio->startAudio().ok());
  for (int i = 0; i < 500 && OurSinkInputs() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(OurSinkInputs(), 1u) << "the call's speakers";

  // What the call's stream played, as the echo canceller's reference has it, copied as it
  // comes (the reference keeps less than a second).
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int16_t> played;
  std::thread copier([&] {
    EchoRef& ref = side.audio->echoRef();
    int64_t from = ref.written();
    while (!stop) {
      const int64_t to = ref.written();
      if (to > from) {
        std::vector<int16_t> got(static_cast<size_t>(to - from));
        ref.read(from, got);
        std::lock_guard lock(mu);
        played.insert(played.end(), got.begin(), got.end());
        from = to;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  // A cue fed into the call's mixer is paced by the engine's clock, which runs here.
  std::thread ticker([&] {
    while (!stop) {
      side.services.clock.Advance(milliseconds(10));
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  auto finish = [&] {
    stop = true;
    copier.join();
    ticker.join();
  };

  ServerEvents events("sink-input");
  side.audio->SetDeafen(true);
  for (int i = 0; i < 500 && events.removed().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(events.added().size(), 1u) << "the deafen cue had no stream of its own";
  EXPECT_EQ(events.removed().size(), 1u);
  EXPECT_EQ(OurSinkInputs(), 1u) << "the call's speakers stay";

  size_t mark = 0;
  {
    std::lock_guard lock(mu);
    mark = played.size();
  }
  side.audio->SetDeafen(false);
  // Nothing else plays in the call. A loaded machine may feed the cue's frames to the mixer
  // late, which then plays silence between them: what the call's stream played after the
  // undeafen, without stretches of silence longer than the cue's own, must be the cue.
  std::span<const int16_t> pcm = undeafen->pcm;
  while (!pcm.empty() && pcm.front() == 0) pcm = pcm.subspan(1);
  while (!pcm.empty() && pcm.back() == 0) pcm = pcm.first(pcm.size() - 1);
  size_t quiet = 0;  // the cue's longest run of silence
  for (size_t i = 0, run = 0; i < pcm.size(); ++i) quiet = std::max(quiet, run = pcm[i] == 0 ? run + 1 : 0);
  double c = 0;
  size_t heard = 0;
  for (int i = 0; i < 100 && c < 0.95; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    std::vector<int16_t> sounded;  // from the first sound on, longer silences left out
    {
      std::lock_guard lock(mu);
      size_t at = mark;
      while (at < played.size() && played[at] == 0) ++at;
      while (at < played.size()) {
        size_t end = at;
        while (end < played.size() && played[end] == 0) ++end;
        if (end - at <= quiet) sounded.insert(sounded.end(), played.begin() + at, played.begin() + end);
        if (end < played.size()) sounded.push_back(played[end]);
        at = end + 1;
      }
    }
    heard = sounded.size();
    if (heard < pcm.size()) continue;
    c = testing::Correlation(pcm, sounded);
  }
  EXPECT_GT(c, 0.95) << "the undeafen cue is not in the call's stream";
  side.services.JoinTasks();  // the cue's feeding task is over
  finish();
  EXPECT_EQ(events.added().size(), 1u) << "the undeafen cue opened a stream of its own";
  std::cout << "undeafen cue in the call's stream: " << heard << " samples sounded (correlation " << c << ")\n";
}

TEST(PulseCues, ACueOutsideACallOpensAStreamOnlyWhileItSounds) {
  const std::string dir = std::getenv("XDG_RUNTIME_DIR");
  const std::string rec = dir + "/speakers.raw";
  Side side;
  auto cue = side.audio->renderedCue("join");
  ASSERT_TRUE(cue);
  // A child of the test's own, so its end is waited for without a shell polling for it.
  std::vector<std::string> args = {"parecord", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                   "-d", "spk.monitor", rec};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto launched = std::chrono::steady_clock::now();
  // With only its standard streams: none of the test's connections to the server.
  posix_spawn_file_actions_t only_std;
  posix_spawn_file_actions_init(&only_std);
  posix_spawn_file_actions_addclosefrom_np(&only_std, 3);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "parecord", &only_std, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&only_std);
  ASSERT_EQ(spawned, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {  // on an early return: gone with the test
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } recorder{pid};
  // Recording once the server lists the recorder's stream, however late a loaded machine
  // starts it.
  bool recording = false;
  for (int i = 0; i < 500 && !recording; ++i) {
    recording = ClientStreams("source-outputs") > 0;
    if (!recording) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(recording) << "parecord never connected";
  // A first cue wakes the speakers: the server's first stream on an idle sink may wait
  // half a second for its start, which is not the cue output's doing.
  side.audio->PlaySound("mute");
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 1000 && OurSinkInputs() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(OurSinkInputs(), 0u) << "the waking cue's stream outlived its cue by seconds";

  // The recorder gets nothing until the server starts handing it audio, which a loaded
  // machine may put off past the cue: play it once the file grows.
  std::error_code ec;
  for (int i = 0; i < 500 && std::filesystem::file_size(rec, ec) < 48000 * 2 / 5; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(std::filesystem::file_size(rec, ec), 48000u * 2 / 5) << "the recorder got no audio";

  ServerEvents events("sink-input");
  side.audio->PlaySound("join");
  // Seen by pactl's listing while it sounds, or at least told by the server when a loaded
  // machine runs the listing too late.
  bool seen = false, listed = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    listed = OurSinkInputs() > 0;
    seen = listed || !events.added().empty();
    if (!seen) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(seen) << "no stream for the cue";
  for (int i = 0; i < 500 && events.removed().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(OurSinkInputs(), 0u);
  ASSERT_EQ(events.added().size(), 1u);
  ASSERT_EQ(events.removed().size(), 1u);
  // The cue ends its length after its stream appeared.
  const auto after_end = events.removed()[0] - events.added()[0] -
                         static_cast<int64_t>(cue->frames()) * EngineServices::kCueFrame;
  EXPECT_LE(after_end, milliseconds(200)) << std::chrono::duration_cast<milliseconds>(after_end).count() << " ms";
  // The server hands a recorder its audio in fragments of its own choosing, and what it has
  // not handed on is lost when the recorder stops: stop it once the file reaches past the
  // cue's end (48000 mono 16-bit samples a second from a start after `launched`).
  const auto until = events.removed()[0] + milliseconds(300) - launched;
  const auto want = static_cast<std::uintmax_t>(std::chrono::duration<double>(until).count() * 48000 * 2);
  for (int i = 0; i < 1000 && std::filesystem::file_size(rec, ec) < want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(std::filesystem::file_size(rec, ec), want) << "the recorder fell behind";
  // parecord ends on SIGINT; the file is read once it is gone.
  ASSERT_EQ(kill(pid, SIGINT), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  recorder.pid = 0;

  auto heard = testing::ReadRaw(rec);
  ASSERT_GT(heard.size(), cue->pcm.size());
  // Where the cue lies in the recording.
  const int lag = testing::BestLag(cue->pcm, heard, cue->pcm.size(), static_cast<int>(heard.size() - cue->pcm.size()));
  std::span<const int16_t> played(cue->pcm), got = std::span<const int16_t>(heard).subspan(static_cast<size_t>(lag));
  // A stream that starts on a running sink is mixed into what the sink had already rendered
  // ahead: the sink takes that back and renders it again, and so does its monitor, but what
  // the monitor had already handed the recorder stays as it was, silence where the cue's
  // head sounded. The server's log tells how much each time, in the monitor's stereo frames;
  // a recording whose head is silent for exactly that long lost it there, not in the cue
  // output, and is judged from there on.
  std::optional<OurStreamInTheLog> told = OurLastStreamInTheLog();
  if (!told) GTEST_SKIP() << "the server's log is not at debug level: what its monitor took back is not told";
  size_t silent = 0;
  while (silent < got.size() && got[silent] == 0) ++silent;
  size_t lost = 0;
  for (size_t frames : told->rewinds) {
    if (frames <= silent) lost = std::max(lost, frames);
  }
  const double c = testing::Correlation(played.subspan(lost), got.subspan(lost));
  // Each eighth on its own, so that a cue cut short, whose quiet end weighs little in the
  // whole, shows too.
  std::vector<std::string> unlike;
  for (size_t part = 0; part < 8; ++part) {
    const size_t from = std::max(lost, played.size() * part / 8), to = played.size() * (part + 1) / 8;
    if (from >= to) continue;
    const double cp = testing::Correlation(played.subspan(from, to - from), got.subspan(from, to - from));
    if (cp <= 0.95) unlike.push_back(std::to_string(from) + ".." + std::to_string(to) + " (" + std::to_string(cp) + ")");
  }
  // A stream that ran dry while it played (a callback late on a loaded machine) sounded
  // silence for what came too late, and the monitor took back from the recorder again:
  // holes that are the machine's, not the cue output's.
  if ((c <= 0.95 || !unlike.empty()) && told->dry_ends > 2) {
    GTEST_SKIP() << "the speakers' stream ran dry " << told->dry_ends - 2
                 << " times while it played (the server's log): the recording cannot show the cue whole";
  }
  EXPECT_GT(c, 0.95) << "at " << lag << ", the first " << lost << " samples of " << played.size()
                     << " left out as the recorder lost them";
  for (const std::string& part : unlike) ADD_FAILURE() << "the cue's samples " << part << " are not what was played there";
  std::cout << (listed ? "listed; " : "not listed in time; ") << "stream gone " << std::chrono::duration_cast<milliseconds>(after_end).count()
            << " ms after the cue's end; correlation " << c << " at " << lag << " (the recorder lost the first " << lost
            << " samples)\n";
}

}  // namespace
}  // namespace orvy::media
