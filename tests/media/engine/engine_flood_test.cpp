// A hostile service's floods of "VOICE_" frames on the real engine with the real audio side
// (on a virtual sound system) and a real call to the in-process media server: whatever a
// frame starts, the client's threads and memory stay bounded. The clock stands still during
// a flood, so every task a frame starts (a cue, an end) is still there to be counted.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "call_fixture.h"
#include "media/audio/voice_audio.h"
#include "virtual_audio.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;

EngineOptions WithVoiceAudio(std::shared_ptr<rtc::GlibLoop> loop, std::shared_ptr<Taps> taps) {
  EngineOptions o = Loopback(std::move(loop), std::move(taps));
  auto va = std::make_shared<VirtualAudio>();
  va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
  va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
  VoiceAudioOptions audio;
  audio.backend = va;
  o.audio = MakeVoiceAudio(std::move(audio));
  return o;
}

enum class Before { idle, offer_held, connected, rejoining };

struct FloodCase {
  const char* name;
  const char* op;
  Before before;
  int frames;
  int check_every;  // frames between two looks at the bounds
  std::function<Json(int i)> value;
};

// The case's name in test listings, instead of its bytes (which hold addresses and change
// from run to run).
void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

// Longer than any id or candidate the service sends. Built in place and moved into its
// frame: a megabyte copied a few times per frame was most of these cases' time under the
// thread sanitiser, and none of it the client's.
std::string Big(size_t n, int i) {
  std::string text = std::to_string(i);
  text.resize(text.size() + n, 'x');
  return text;
}

Json Candidate(std::string text) {
  Json c = {{"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  c["candidate"] = std::move(text);
  Json frame;
  frame["candidate"] = std::move(c);
  return frame;
}

Json WarCryIn(std::string user) {
  Json frame = {{"guild_id", "g"}, {"channel_id", "c1"}, {"on", true}};
  frame["user_id"] = std::move(user);
  return frame;
}

const FloodCase kCases[] = {
    {"moves", "VOICE_MOVED", Before::connected, 150'000, 5'000, [](int) { return Json{{"channel_id", "c1"}}; }},
    {"moves_between_rooms", "VOICE_MOVED", Before::connected, 150'000, 5'000,
     [](int i) { return Json{{"channel_id", i % 2 ? "c1" : "c2"}}; }},
    {"disconnects", "VOICE_ERROR", Before::connected, 150'000, 5'000,
     [](int) { return Json{{"code", "disconnected"}}; }},
    {"errors_in_a_rejoin", "VOICE_ERROR", Before::rejoining, 150'000, 5'000,
     [](int) { return Json{{"code", "server_error"}, {"message", "x"}}; }},
    // Each is logged and told to the page: fewer, for the log's sake.
    {"errors", "VOICE_ERROR", Before::connected, 5'000, 500,
     [](int) { return Json{{"code", "server_error"}, {"message", "x"}}; }},
    {"candidates_without_a_call", "VOICE_ICE", Before::idle, 150'000, 5'000,
     [](int i) { return Candidate("candidate:" + std::to_string(i) + " 1 udp 2130706431 10.0.0.1 5000 typ host"); }},
    {"big_candidates_without_a_call", "VOICE_ICE", Before::idle, 300, 20,
     [](int i) { return Candidate(Big(1 << 20, i)); }},
    {"candidates_before_the_offer", "VOICE_ICE", Before::offer_held, 150'000, 5'000,
     [](int i) { return Candidate("candidate:" + std::to_string(i) + " 1 udp 2130706431 10.0.0.1 5000 typ host"); }},
    {"war_cries_in", "VOICE_WAR_CRY_IN", Before::connected, 150'000, 5'000,
     [](int i) { return WarCryIn(std::to_string(i)); }},
    {"big_war_cries_in", "VOICE_WAR_CRY_IN", Before::connected, 500, 20,
     [](int i) { return WarCryIn(Big(1 << 20, i)); }},
    {"bad_offers", "VOICE_OFFER", Before::connected, 5'000, 500, [](int) { return Json{{"sdp", "v=0"}}; }},
    {"watches", "VOICE_WATCH", Before::connected, 150'000, 5'000,
     [](int i) { return Json{{"user_id", std::to_string(i)}, {"layer", 1}}; }},
    {"layers", "VOICE_LAYERS", Before::connected, 150'000, 5'000,
     [](int) { return Json{{"wanted", {true, false, true}}}; }},
    {"war_cries_ended", "VOICE_WAR_CRY_ENDED", Before::connected, 150'000, 5'000,
     [](int i) { return Json{{"war_cry_id", i}, {"code", "x"}, {"message", "m"}}; }},
    // Each builds a connection: fewer, for the time they take.
    {"rejoins", "VOICE_REJOIN", Before::connected, 2'000, 100, [](int) { return Json{{"channel_id", "c1"}}; }},
};

class Flood : public CallTest, public ::testing::WithParamInterface<FloodCase> {
 protected:
  Flood() : CallTest(WithVoiceAudio, VoiceSections()) {}
  ~Flood() override {
    // The ends the flood started wait for their cue on the standing clock: it runs while
    // the call ends and the engine goes, which joins every task.
    std::atomic<bool> gone{false};
    std::thread cue([&] {
      while (!gone) {
        rig.clock->Advance(20ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    rig.engine->teardown();
    rig.engine->Close();
    server->Stop();
    rig.engine.reset();
    gone = true;
    cue.join();
  }
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitiser = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitiser = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitiser = false;
#endif

// Bounds that hold with room to spare: a flood that starts a thread per frame, or keeps
// what each frame carries, passes them within its first looks. The thread sanitiser keeps
// shadow memory beside what the client touches, and the resident count includes it: four
// times the room there still tells a bounded flood from one that keeps each frame (a
// gigabyte and more).
constexpr size_t kMostNewThreads = 20;
constexpr size_t kMostNewMemory = (kThreadSanitiser ? 4 : 1) * (48u << 20);

TEST_P(Flood, ThreadsAndMemoryStayBounded) {
  const FloodCase& c = GetParam();
  if (c.before != Before::idle) {
    server->auto_offer = c.before != Before::offer_held;
    ASSERT_TRUE(rig.engine->Join("c1").ok());
    if (c.before != Before::offer_held) {
      ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
    }
    ASSERT_TRUE(server->Drain());
  }
  if (c.before == Before::rejoining) {
    server->auto_offer = false;
    rig.engine->HandleFrame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
    std::lock_guard lock(rig.engine->mu());
    ASSERT_TRUE(rig.engine->fields().rejoining);
  }
  server->auto_offer = false;
  // What the engine sends and emits meanwhile is the test's, not the client's.
  rig.quiet = true;
  const size_t threads = ThreadCount();
  const size_t memory = ResidentAnonBytes();
  size_t most_threads = threads, most_memory = memory;
  for (int i = 0; i < c.frames; ++i) {
    rig.engine->HandleFrame(c.op, c.value(i));
    if ((i + 1) % c.check_every != 0 && i + 1 != c.frames) continue;
    most_threads = std::max(most_threads, ThreadCount());
    most_memory = std::max(most_memory, ResidentAnonBytes());
    if (most_threads > threads + kMostNewThreads || most_memory > memory + kMostNewMemory) break;
  }
  EXPECT_LE(most_threads - threads, kMostNewThreads) << c.name;
  EXPECT_LE((most_memory - std::min(most_memory, memory)) >> 20, kMostNewMemory >> 20) << c.name << " (MiB)";
}

INSTANTIATE_TEST_SUITE_P(VoiceFrames, Flood, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvy::media::testing
