// A hostile service's floods of "VOICE_" frames on the real engine with the real audio side
// (on a virtual sound system), the real share side (on a native layer that captures
// nothing) and a real call to the in-process media server: whatever a frame starts, the
// client's threads and memory stay bounded. The clock stands still during a flood, so every
// task a frame starts (a cue, an end) is still there to be counted.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "call_fixture.h"
#include "common/thread_sanitiser.h"
#include "media/audio/voice_audio.h"
#include "media/share/capture_bridge.h"
#include "media/share/share_side.h"
#include "share_side_fakes.h"
#include "virtual_audio.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;

// The sides' fakes journal every call, which a flood's frames would outgrow; the real sides
// keep only what the engine keeps.
EngineOptions WithRealSides(std::shared_ptr<rtc::GlibLoop> loop, std::shared_ptr<Taps> taps,
                            std::shared_ptr<CaptureBridge> bridge) {
  EngineOptions o = Loopback(std::move(loop), std::move(taps));
  auto va = std::make_shared<VirtualAudio>();
  va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
  va->Add(DeviceKind::playback, {"spk", "Speakers", 2});
  VoiceAudioOptions audio;
  audio.backend = va;
  o.audio = MakeVoiceAudio(std::move(audio));
  ShareSideOptions share;
  share.bridge = std::move(bridge);
  o.share = MakeShareSide(std::move(share));
  return o;
}

// Made before the engine, which outlives none of it.
struct NativeShare {
  std::shared_ptr<CaptureBridge> bridge = CaptureBridge::Create(std::make_shared<FakeNative>());
};

// joining: a join waits in its "VOICE_JOIN" (a slow gateway), holding the join lock.
enum class Before { idle, offer_held, connected, rejoining, joining };

struct FloodCase {
  const char* name;
  const char* op;
  Before before;
  int frames;
  int check_every;  // frames between two looks at the bounds
  // The most the flood may add to the resident memory, in MiB: well under what the case
  // keeps when the engine's bound for it is taken out.
  size_t most_mib;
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

// With its bound taken out, a case keeps what each frame carries (a hundred bytes and more
// for a small one, a megabyte for a big one) or starts a task per frame, each waiting for
// its cue on the standing clock or for the join lock, and passes its bounds within its
// first looks. A bounded flood adds a few hundred KiB (up to 2 MiB under the thread
// sanitiser): the memory bounds leave it room several times over.
const FloodCase kCases[] = {
    {"moves", "VOICE_MOVED", Before::connected, 150'000, 5'000, 4, [](int) { return Json{{"channel_id", "c1"}}; }},
    {"moves_between_rooms", "VOICE_MOVED", Before::connected, 150'000, 5'000, 4,
     [](int i) { return Json{{"channel_id", i % 2 ? "c1" : "c2"}}; }},
    {"disconnects", "VOICE_ERROR", Before::connected, 150'000, 5'000, 4,
     [](int) { return Json{{"code", "disconnected"}}; }},
    {"errors_in_a_rejoin", "VOICE_ERROR", Before::rejoining, 150'000, 5'000, 4,
     [](int) { return Json{{"code", "server_error"}, {"message", "x"}}; }},
    // Each is logged and told to the page: fewer, for the log's sake. The end of the call
    // waits for the join lock.
    {"errors_while_joining", "VOICE_ERROR", Before::joining, 5'000, 500, 4,
     [](int) { return Json{{"code", "server_error"}, {"message", "x"}}; }},
    {"candidates_without_a_call", "VOICE_ICE", Before::idle, 150'000, 5'000, 4,
     [](int i) { return Candidate("candidate:" + std::to_string(i) + " 1 udp 2130706431 10.0.0.1 5000 typ host"); }},
    {"candidates_before_the_offer", "VOICE_ICE", Before::offer_held, 150'000, 5'000, 4,
     [](int i) { return Candidate("candidate:" + std::to_string(i) + " 1 udp 2130706431 10.0.0.1 5000 typ host"); }},
    // Held until the offer, as many as the network stack takes, but none longer than it
    // takes either.
    {"big_candidates_before_the_offer", "VOICE_ICE", Before::offer_held, 300, 20, 8,
     [](int i) { return Candidate(Big(1 << 20, i)); }},
    {"war_cries_in", "VOICE_WAR_CRY_IN", Before::connected, 150'000, 5'000, 4,
     [](int i) { return WarCryIn(std::to_string(i)); }},
    {"big_war_cries_in", "VOICE_WAR_CRY_IN", Before::connected, 500, 20, 8,
     [](int i) { return WarCryIn(Big(1 << 20, i)); }},
    {"bad_offers", "VOICE_OFFER", Before::connected, 5'000, 500, 4, [](int) { return Json{{"sdp", "v=0"}}; }},
    {"watches", "VOICE_WATCH", Before::connected, 150'000, 5'000, 4,
     [](int i) { return Json{{"user_id", std::to_string(i)}, {"layer", 1}}; }},
    {"layers", "VOICE_LAYERS", Before::connected, 150'000, 5'000, 4,
     [](int) { return Json{{"wanted", {true, false, true}}}; }},
    {"war_cries_ended", "VOICE_WAR_CRY_ENDED", Before::connected, 150'000, 5'000, 4,
     [](int i) { return Json{{"war_cry_id", i}, {"code", "x"}, {"message", "m"}}; }},
    // Each builds a connection: fewer, for the time they take.
    {"rejoins", "VOICE_REJOIN", Before::connected, 2'000, 100, 8, [](int) { return Json{{"channel_id", "c1"}}; }},
};

class Flood : protected NativeShare, public CallTest, public ::testing::WithParamInterface<FloodCase> {
 protected:
  Flood()
      : CallTest([b = bridge](std::shared_ptr<rtc::GlibLoop> loop,
                              std::shared_ptr<Taps> taps) { return WithRealSides(std::move(loop), std::move(taps), b); },
                 VoiceSections()) {}
  ~Flood() override {
    rig.ReleaseSends();
    if (joining.joinable()) joining.join();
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

  std::thread joining;  // a join that waits in its send (Before::joining)
};

// A flood that starts a thread per frame passes this within its first look. The thread
// sanitiser keeps shadow memory beside what the client touches, and the resident count
// includes it: four times a case's room there, as what a case keeps unbounded grows about
// fivefold too.
constexpr size_t kMostNewThreads = 20;
constexpr size_t kMemoryScale = orvy::testing::kThreadSanitiser ? 4 : 1;

TEST_P(Flood, ThreadsAndMemoryStayBounded) {
  const FloodCase& c = GetParam();
  if (c.before == Before::joining) {
    server->auto_offer = false;
    rig.HoldSends("VOICE_JOIN");
    joining = std::thread([this] { (void)rig.engine->Join("c1"); });
    ASSERT_TRUE(rig.AwaitHeldSend());
  } else if (c.before != Before::idle) {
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
  const size_t most_new_memory = kMemoryScale * (c.most_mib << 20);
  size_t most_threads = threads, most_memory = memory;
  for (int i = 0; i < c.frames; ++i) {
    rig.engine->HandleFrame(c.op, c.value(i));
    if ((i + 1) % c.check_every != 0 && i + 1 != c.frames) continue;
    most_threads = std::max(most_threads, ThreadCount());
    most_memory = std::max(most_memory, ResidentAnonBytes());
    if (most_threads > threads + kMostNewThreads || most_memory > memory + most_new_memory) break;
  }
  EXPECT_LE(most_threads - threads, kMostNewThreads) << c.name;
  const size_t added = most_memory - std::min(most_memory, memory);
  EXPECT_LE(added, most_new_memory) << c.name << ": " << (added >> 10) << " KiB";
}

INSTANTIATE_TEST_SUITE_P(VoiceFrames, Flood, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvy::media::testing
