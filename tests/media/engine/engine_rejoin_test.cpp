// Rejoins, moves and the loss of a call on the real engine with recording sides and the
// manual clock, over real connections to the in-process media server.
#include <gtest/gtest.h>

#include <thread>

#include "call_fixture.h"

namespace orvy::media::testing {
namespace {

using namespace std::chrono_literals;

class Rejoin : public CallTest {
 protected:
  Rejoin() = default;
  explicit Rejoin(const MakeOptions& options) : CallTest(options, VoiceSections()) {}

  // Joins "c1" and waits until the call's connection is up.
  void Joined() {
    ASSERT_TRUE(rig.engine->Join("c1").ok());
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
    ASSERT_TRUE(server->Drain());
  }
  void Frame(const std::string& op, Json value) {
    server->Frame(op, std::move(value));
    ASSERT_TRUE(server->Drain());
  }
  bool Rejoining() {
    std::lock_guard lock(rig.engine->mu());
    return rig.engine->fields().rejoining;
  }
  // Plays out a leave cue that a task waits for on the manual clock, until `done`.
  bool CueUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      rig.clock->Advance(20ms);
      return done();
    });
  }
  size_t Chimes(const std::string& name) {
    size_t n = 0;
    for (const Entry& e : rig.journal.Starting("audio.PlayChime")) n += e.value == Json::array({name});
    return n;
  }
};

TEST_F(Rejoin, AttemptsFollowTheDoublingWaitAndTheRejoinGivesUpAfter90s) {
  server->offer_on_join = 1;
  Joined();
  const size_t before = JoinTimes().size();
  const TimePoint start = rig.clock->now();
  rig.journal.Clear();
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  EXPECT_TRUE(Rejoining());
  // Each attempt is the join and then the full state.
  std::vector<std::string> sends = Sends();
  ASSERT_GE(sends.size(), 2u);
  EXPECT_EQ(sends[0], "send VOICE_JOIN");
  EXPECT_EQ(sends[1], "send VOICE_STATE");
  // Each attempt runs on a task and sets the next timer: the timers pending come back.
  const size_t timers = rig.clock->pending();
  for (int s = 0; s < 89; ++s) {
    rig.clock->Advance(1s);
    ASSERT_TRUE(rig.clock->AwaitPending(timers));
  }
  std::vector<int64_t> at;
  std::vector<TimePoint> times = JoinTimes();
  for (size_t i = before; i < times.size(); ++i) {
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(times[i] - start).count());
  }
  EXPECT_EQ(at, (std::vector<int64_t>{0, 1, 3, 7, 15, 31, 47, 63, 79}));
  EXPECT_EQ(rig.journal.Count("emit voice:disconnected"), 0u);

  rig.clock->Advance(1s);
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("emit voice:disconnected") == 1; }));
  EXPECT_EQ(Chimes("leave"), 1u);
  EXPECT_EQ(rig.journal.Starting("emit voice:disconnected")[0].value, (Json{{"channel_id", "c1"}}));
  EXPECT_EQ(rig.engine->Channel(), "");
  EXPECT_EQ(rig.journal.Count("send VOICE_LEAVE"), 0u);
  EXPECT_FALSE(Rejoining());
  // Nothing of the rejoin is left to fire.
  rig.clock->Advance(60s);
  EXPECT_EQ(JoinTimes().size(), times.size());
}

TEST_F(Rejoin, WithTheGatewayDownNothingGoesUntilItIsBack) {
  auto up = std::make_shared<std::atomic<bool>>(true);
  rig.engine->SetGatewayReady([up] { return up->load(); });
  Joined();
  *up = false;
  const size_t joins = rig.journal.Count("send VOICE_JOIN");
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  rig.clock->Advance(30s);
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), joins);
  EXPECT_TRUE(Rejoining());
  std::shared_ptr<rtc::PeerConnection> waiting = Pc();
  ASSERT_NE(waiting, nullptr);

  *up = true;
  rig.engine->Reconnected();
  // A fresh connection and the attempt at once; its offer ends the rejoin.
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), joins + 1);
  EXPECT_NE(Pc(), waiting);
  EXPECT_EQ(waiting->ConnectionState(), rtc::PeerConnectionState::closed);
  ASSERT_TRUE(WaitUntil([&] { return !Rejoining() && Connected(); }));
  // A READY outside a rejoin changes nothing for the call.
  std::shared_ptr<rtc::PeerConnection> now = Pc();
  rig.engine->Reconnected();
  EXPECT_EQ(Pc(), now);
}

TEST_F(Rejoin, AFailedSendStartsNoRetry) {
  Joined();
  server->auto_offer = false;
  const size_t joins = rig.journal.Count("send VOICE_JOIN");
  rig.send_fails = true;
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), joins + 1);
  rig.clock->Advance(20s);
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), joins + 1);
  rig.send_fails = false;
  rig.engine->Reconnected();
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), joins + 2);
  rig.clock->Advance(1s);
  EXPECT_TRUE(rig.journal.AwaitCount("send VOICE_JOIN", joins + 3));
}

TEST_F(Rejoin, TheOldConnectionsOfferChangesNothingAndTheNewOneEndsTheRejoin) {
  server->offer_on_join = 1;
  Joined();
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  const size_t answers = rig.journal.Count("send VOICE_ANSWER");
  const size_t told = rig.journal.Count("audio.tellSound");
  Json old = server->Offers().at(0);
  old["share_layers"] = 2;
  Frame("VOICE_OFFER", old);
  {
    std::lock_guard lock(rig.engine->mu());
    EXPECT_EQ(rig.engine->fields().share_max, 3);  // the first offer's
    EXPECT_FALSE(rig.engine->fields().remote_set);
    EXPECT_TRUE(rig.engine->fields().rejoining);
    EXPECT_EQ(rig.engine->fields().stale.size(), 1u);
  }
  EXPECT_EQ(rig.journal.Count("audio.tellSound"), told);
  EXPECT_EQ(rig.journal.Count("send VOICE_ANSWER"), answers);

  server->Offer(2);
  ASSERT_TRUE(server->Drain());
  EXPECT_FALSE(Rejoining());
  EXPECT_EQ(rig.journal.Count("send VOICE_ANSWER"), answers + 1);
  EXPECT_EQ(rig.journal.Count("audio.warCryRearm"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  // The ended rejoin's timers do nothing.
  const size_t joins = rig.journal.Count("send VOICE_JOIN");
  rig.clock->Advance(100s);
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), joins);
  EXPECT_EQ(rig.engine->Channel(), "c1");
}

TEST_F(Rejoin, TheSameRoomKeepsItsKeysAnotherRoomIsAMove) {
  Joined();
  std::map<uint32_t, FrameKey> keys = {{1, FrameKey{}}, {2, FrameKey{1}}};
  ASSERT_TRUE(rig.engine->VoiceFrameKeys("c1", 1, 1, keys));
  rig.journal.Clear();
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}, {"from_channel_id", "c1"}});
  EXPECT_EQ(rig.journal.Count("audio.PlayChime"), 0u);
  EXPECT_EQ(rig.journal.Count("emit voice:moved"), 0u);
  EXPECT_TRUE(rig.engine->crypt().Ready());
  EXPECT_EQ(rig.journal.Starting("audio.warCrySessionEnded").at(0).value, Json::array({true}));
  EXPECT_EQ(Sends().at(0), "send VOICE_JOIN");
  EXPECT_EQ(Sends().at(1), "send VOICE_STATE");
  ASSERT_TRUE(WaitUntil([&] { return !Rejoining() && Connected(); }));

  rig.journal.Clear();
  Frame("VOICE_REJOIN", Json{{"channel_id", "c2"}, {"from_channel_id", "c1"}});
  EXPECT_EQ(rig.engine->Channel(), "c2");
  EXPECT_FALSE(rig.engine->crypt().Ready());
  EXPECT_EQ(rig.journal.Starting("audio.PlayChime").at(0).value, Json::array({"join"}));
  EXPECT_EQ(rig.journal.Starting("emit voice:moved").at(0).value, (Json{{"channel_id", "c2"}}));
  EXPECT_EQ(rig.journal.Starting("send VOICE_JOIN").at(0).value, (Json{{"channel_id", "c2"}}));
  std::vector<Entry> me = rig.journal.Starting("emit voice:me");
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me.back().value["channel_id"], "c2");
  EXPECT_EQ(me.back().value["sealed"], false);
  ASSERT_TRUE(WaitUntil([&] { return !Rejoining() && Connected(); }));
}

TEST_F(Rejoin, ErrorsDuringARejoin) {
  server->offer_on_join = 1;
  Joined();
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  // A late error about another room tells the page and fails nothing.
  Frame("VOICE_ERROR", Json{{"code", "server_error"}, {"message", "old"}, {"channel_id", "c9"}});
  EXPECT_EQ(rig.journal.Starting("emit voice:error").at(0).value, (Json{{"message", "old"}}));
  EXPECT_TRUE(Rejoining());
  // Any other error fails the rejoin: the leave cue, the end, "voice:disconnected".
  Frame("VOICE_ERROR", Json{{"code", "server_error"}, {"message", "x"}});
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("emit voice:disconnected") == 1; }));
  EXPECT_EQ(rig.journal.Starting("emit voice:disconnected")[0].value, (Json{{"channel_id", "c1"}}));
  EXPECT_EQ(rig.journal.Count("emit voice:error"), 1u);
  EXPECT_EQ(rig.engine->Channel(), "");
  EXPECT_EQ(rig.journal.Count("send VOICE_LEAVE"), 0u);
}

TEST_F(Rejoin, TheServiceDisconnectsTheCall) {
  Joined();
  // About another room: ignored.
  Frame("VOICE_ERROR", Json{{"code", "disconnected"}, {"channel_id", "c9"}});
  Frame("VOICE_ERROR", Json{{"code", "disconnected"}});
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("emit voice:disconnected") == 1; }));
  EXPECT_LT(rig.journal.Count("audio.PlayChime"), 3u);  // the join's and one leave
  EXPECT_EQ(Chimes("leave"), 1u);
  EXPECT_EQ(rig.journal.Starting("emit voice:disconnected")[0].value,
            (Json{{"channel_id", "c1"}, {"code", "disconnected"}}));
  EXPECT_EQ(rig.engine->Channel(), "");
  EXPECT_EQ(rig.journal.Count("send VOICE_LEAVE"), 0u);
}

// The disconnect's task runs the test's hook before it looks at the call.
struct DisconnectHook {
  std::shared_ptr<std::function<void()>> heard = std::make_shared<std::function<void()>>();
};
class LateDisconnect : public DisconnectHook, public Rejoin {
 protected:
  LateDisconnect()
      : Rejoin([hook = heard](std::shared_ptr<rtc::GlibLoop> loop, std::shared_ptr<Taps> taps) {
          EngineOptions o = Loopback(std::move(loop), std::move(taps));
          o.disconnect_heard = [hook] {
            if (*hook) (*hook)();
          };
          return o;
        }) {}
};

// A disconnect is about the call it arrived in: when the user leaves and joins again
// before its task looks, the new call goes on, and its own disconnect is heard.
TEST_F(LateDisconnect, EndsOnlyTheCallItArrivedIn) {
  Joined();
  const std::shared_ptr<rtc::PeerConnection> first = Pc();
  std::atomic<int> tasks{0};
  std::atomic<bool> rejoined{false};
  *heard = [&] {
    if (tasks++ > 0) return;
    EXPECT_TRUE(rig.engine->Join("c1").ok());  // leaves the first call without a cue
    rejoined = true;
  };
  Frame("VOICE_ERROR", Json{{"code", "disconnected"}});
  ASSERT_TRUE(WaitUntil([&] { return rejoined && Connected(); }));
  EXPECT_NE(Pc(), first);
  EXPECT_EQ(rig.engine->Channel(), "c1");
  // The new call's own end, told apart by its code.
  Frame("VOICE_ERROR", Json{{"code", "stage_ended"}});
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("emit voice:disconnected") == 1; }));
  EXPECT_EQ(tasks, 2);
  EXPECT_EQ(rig.journal.Starting("emit voice:disconnected")[0].value,
            (Json{{"channel_id", "c1"}, {"code", "stage_ended"}}));
  EXPECT_EQ(Chimes("leave"), 1u);
  EXPECT_EQ(rig.engine->Channel(), "");
}

TEST_F(Rejoin, AFailedConnectionWaitsForAJoinAndActsOnlyWhileItIsCurrent) {
  Joined();
  std::shared_ptr<rtc::PeerConnection> first = Pc();
  {
    std::lock_guard join(rig.engine->joinMu());
    rig.engine->onConnectionState(first, rtc::PeerConnectionState::failed);
    // Meanwhile the connection is replaced: the waiting handler then does nothing.
    rig.engine->Restarting();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.journal.Count("emit voice:error"), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return !Rejoining() && Connected(); }));
  std::shared_ptr<rtc::PeerConnection> second = Pc();
  {
    std::lock_guard join(rig.engine->joinMu());
    rig.engine->onConnectionState(second, rtc::PeerConnectionState::failed);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.journal.Count("emit voice:error"), 0u);
  }
  // Released, the handler acts on the connection that is still the call's.
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("send VOICE_LEAVE") == 1; }));
  std::vector<Entry> errors = rig.journal.Starting("emit voice:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value["message"], "voice connection failed");
  ASSERT_TRUE(WaitUntil([&] { return rig.engine->Channel().empty(); }));
}

TEST_F(Rejoin, ARestartReplacesTheConnectionAndTheShareComesAlong) {
  Joined();
  ShareTwoLayers(true);
  // The new session offers room for the share's layers, its sound and the camera.
  std::vector<OfferSection> more = VoiceSections();
  more.push_back({.kind = MediaKind::audio, .direction = rtc::Direction::recvonly});
  more.push_back({.kind = MediaKind::video, .direction = rtc::Direction::recvonly});
  server->SetSections(more);
  server->auto_offer = false;
  {
    std::lock_guard lock(rig.engine->mu());
    rig.engine->fields().mic_out_at = 42;
  }
  std::shared_ptr<rtc::PeerConnection> first = Pc();
  rig.journal.Clear();
  rig.engine->Restarting();
  EXPECT_NE(Pc(), first);
  EXPECT_EQ(rig.journal.Count("audio.PlayChime"), 0u);
  EXPECT_EQ(rig.journal.Count("emit voice:moved"), 0u);
  EXPECT_EQ(rig.journal.Count("share.connectionDropped"), 1u);
  EXPECT_EQ(rig.journal.Starting("send VOICE_JOIN").at(0).value, (Json{{"channel_id", "c1"}}));
  // The new estimator starts where a share starts.
  EXPECT_EQ(rig.journal.Count("share.initialRate"), 1u);
  EXPECT_EQ(rig.engine->estimate()->Target, 8'000'000);
  {
    std::lock_guard lock(rig.engine->mu());
    EXPECT_EQ(rig.engine->fields().told_most, 2);
    EXPECT_EQ(rig.engine->fields().mic_out_at, 0);
  }
  // A restart while the rejoin runs does nothing more.
  rig.engine->Restarting();
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), 1u);

  server->Offer(2);
  ASSERT_TRUE(WaitUntil([&] { return !Rejoining() && Connected(); }));
  std::vector<std::string> ids;
  for (const auto& s : Pc()->GetSenders()) ids.push_back(std::dynamic_pointer_cast<rtc::NamedTrack>(s->track())->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"audio", "layer0", "layer1", "sound", "camera"}));
}


// A join made while a rejoin is being handled keeps the connection it built: the rejoin,
// whose generation the join ended, replaces nothing.
TEST_F(Rejoin, AJoinMadeDuringARejoinKeepsItsConnection) {
  Joined();
  Status joined = Error("not run");
  std::atomic<bool> once{false};
  // Between the rejoin's start and the replacement of the connection.
  rig.audio->During([&](const std::string& method) {
    if (method == "warCrySessionEnded" && !once.exchange(true)) joined = rig.engine->Join("c2");
  });
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  rig.audio->During(nullptr);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(rig.engine->Channel(), "c2");
  EXPECT_FALSE(Rejoining());
  EXPECT_EQ(LastSent("VOICE_JOIN"), (Json{{"channel_id", "c2"}}));
  ASSERT_NE(Pc(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  EXPECT_EQ(rig.journal.Count("emit voice:error"), 0u);
}

// A second rejoin that starts while the first is still replacing the connection owns the
// replacement: the first, superseded, drops nothing the second built.
TEST_F(Rejoin, ARejoinDuringARejoinKeepsTheNewerConnection) {
  Joined();
  std::atomic<bool> once{false};
  rig.audio->During([&](const std::string& method) {
    if (method == "warCrySessionEnded" && !once.exchange(true)) {
      rig.engine->HandleFrame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
    }
  });
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  rig.audio->During(nullptr);
  ASSERT_NE(Pc(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Connected() && !Rejoining(); }));
  EXPECT_EQ(rig.engine->Channel(), "c1");
  EXPECT_EQ(rig.journal.Count("emit voice:error"), 0u);
}

// An error from the service while a join is under way waits for the join, then ends the
// call the join made: the join never goes on with a call that has already ended.
TEST_F(Rejoin, AnErrorDuringAJoinEndsTheCallOnceTheJoinIsDone) {
  std::atomic<bool> once{false};
  rig.audio->During([&](const std::string& method) {
    if (method == "startAudio" && !once.exchange(true)) {
      rig.engine->HandleFrame("VOICE_ERROR", Json{{"code", "server_error"}, {"message", "boom"}});
    }
  });
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  // The end's last word tells the page that no call is up.
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<Entry> me = rig.journal.Starting("emit voice:me");
    return !me.empty() && me.back().value["channel_id"] == "";
  }));
  rig.audio->During(nullptr);
  EXPECT_LT(IndexOf("send VOICE_JOIN"), IndexOf("audio.endCallLocked"));
  EXPECT_LT(IndexOf("audio.PlayChime"), IndexOf("audio.endCallLocked"));
  EXPECT_EQ(rig.journal.Starting("emit voice:error").at(0).value, (Json{{"message", "boom"}}));
  EXPECT_EQ(rig.journal.Count("send VOICE_LEAVE"), 0u);
  EXPECT_EQ(Pc(), nullptr);
  EXPECT_EQ(rig.engine->Channel(), "");
}

// A rejoin's attempt writes to the gateway on a task: while a write is slow, the engine's
// timer thread (here the manual clock's Advance) runs on.
TEST_F(Rejoin, ASlowAttemptHoldsUpNoTimer) {
  Joined();
  server->auto_offer = false;
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  const size_t joins = rig.journal.Count("send VOICE_JOIN");
  rig.HoldSends("VOICE_JOIN");
  std::atomic<bool> advanced{false};
  std::thread timers([&] {
    rig.clock->Advance(1s);  // the retry falls due
    advanced = true;
  });
  ASSERT_TRUE(rig.AwaitHeldSend());
  EXPECT_TRUE(WaitUntil([&] { return advanced.load(); }, 10s));
  rig.ReleaseSends();
  timers.join();
  EXPECT_TRUE(rig.journal.AwaitCount("send VOICE_JOIN", joins + 1));
}

// Our candidates go to the gateway off the network thread, which every connection shares:
// a slow write leaves it free, and the candidates go in their order once it is done.
TEST_F(Rejoin, ASlowCandidateWriteLeavesTheNetworkThreadFree) {
  rig.HoldSends("VOICE_ICE");
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(rig.AwaitHeldSend());
  std::atomic<bool> ran{false};
  loop->Post([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 10s));
  rig.ReleaseSends();
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
}

class Burst : public Rejoin {
 protected:
  // Sends n copies of a frame while nothing lets the ends they start finish (the cue's
  // clock stands still, the join lock is held), and gives the threads they left.
  size_t ThreadsAfter(const std::string& op, const Json& value, int n = 300) {
    const size_t before = ThreadCount();
    std::unique_lock join(rig.engine->joinMu());
    for (int i = 0; i < n; ++i) rig.engine->HandleFrame(op, value);
    const size_t after = ThreadCount();
    join.unlock();
    return after > before ? after - before : 0;
  }
};

// A burst of disconnects ends the call once: one leave cue, on one task.
TEST_F(Burst, DisconnectsEndTheCallOnce) {
  Joined();
  EXPECT_LE(ThreadsAfter("VOICE_ERROR", Json{{"code", "disconnected"}}), 3u);
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("emit voice:disconnected") == 1; }));
  EXPECT_EQ(Chimes("leave"), 1u);
  // A later call's disconnect is heard again.
  Joined();
  Frame("VOICE_ERROR", Json{{"code", "disconnected"}});
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("emit voice:disconnected") == 2; }));
  EXPECT_EQ(Chimes("leave"), 2u);
}

// A burst of errors during a rejoin fails it once.
TEST_F(Burst, ErrorsFailARejoinOnce) {
  Joined();
  server->auto_offer = false;
  Frame("VOICE_REJOIN", Json{{"channel_id", "c1"}});
  ASSERT_TRUE(Rejoining());
  EXPECT_LE(ThreadsAfter("VOICE_ERROR", Json{{"code", "server_error"}, {"message", "x"}}), 3u);
  ASSERT_TRUE(CueUntil([&] { return rig.journal.Count("emit voice:disconnected") == 1; }));
  EXPECT_EQ(Chimes("leave"), 1u);
  EXPECT_EQ(rig.engine->Channel(), "");
}

// A burst of errors in a call ends it once, after what holds the join lock.
TEST_F(Burst, ErrorsEndTheCallOnce) {
  Joined();
  EXPECT_LE(ThreadsAfter("VOICE_ERROR", Json{{"code", "server_error"}, {"message", "x"}}), 3u);
  ASSERT_TRUE(WaitUntil([&] { return rig.engine->Channel().empty(); }));
  EXPECT_EQ(rig.journal.Count("audio.endCallLocked"), 1u);
  EXPECT_EQ(rig.journal.Count("emit voice:error"), 300u);
}


// A path that goes dead fails the connection within the watchdog's limits, given short
// here: the call ends with the leave cue and "VOICE_LEAVE".
TEST(ConnectionLoss, ADeadPathEndsTheCallWithTheLeaveCue) {
  std::shared_ptr<rtc::GlibLoop> loop = rtc::GlibLoop::Start("loss-net");
  EngineOptions o = Loopback(loop, nullptr);
  o.network.limits = {.silence = 1500ms, .disconnected = 1500ms, .connect = 30s};
  EngineRig rig(std::move(o));
  MediaServer server(loop, VoiceSections(),
                     [&rig](const std::string& op, const Json& v) { rig.engine->HandleFrame(op, v); });
  rig.gateway = [&server](const std::string& op, const Json& value) {
    server.OnSend(op, value);
    return Ok();
  };
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  std::shared_ptr<rtc::PeerConnection> pc;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(rig.engine->mu());
    pc = rig.engine->fields().pc;
    return pc && pc->ConnectionState() == rtc::PeerConnectionState::connected;
  }));
  EXPECT_EQ(rig.journal.Count("emit voice:error"), 0u);
  server.DropMedia();
  ASSERT_TRUE(WaitUntil([&] {
    rig.clock->Advance(20ms);  // the leave cue, once the failure is handled
    return rig.journal.Count("send VOICE_LEAVE") == 1;
  }, 30s));
  EXPECT_EQ(rig.journal.Starting("emit voice:error").at(0).value["message"], "voice connection failed");
  EXPECT_EQ(rig.journal.Starting("audio.PlayChime").back().value, Json::array({"leave"}));
  ASSERT_TRUE(WaitUntil([&] { return rig.engine->Channel().empty(); }));
  rig.engine->Close();
  server.Stop();
  // The engine's tasks, which send to `server`, end with it, before `server` does.
  rig.engine.reset();
}

}  // namespace
}  // namespace orvy::media::testing
