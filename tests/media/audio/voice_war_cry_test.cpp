// The war cry of the audio side on the recording services and the manual clock: what the
// gateway and the page see, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "audio_signals.h"
#include "common/base64.h"
#include "key_rig.h"
#include "media/sealing/sealed_frame.h"
#include "media/sealing/war_cry_keys.h"
#include "recording_writer.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::KeyRig;

// The gateway's answer to an arming, as the tests play it. The id is the part they vary: 7 is the
// usual war cry, and 9 stands for a new one after a rejoin. Two rooms and three recipients come
// back in the page's event as the counts 2 and 3, while left_out is passed on as it is.
Json Targets(uint64_t id = 7) {
  return Json{{"war_cry_id", id},
              {"guild_id", "g1"},
              {"channel_id", "c1"},
              {"channel_ids", {"r1", "r2"}},
              {"rooms", {"r1", "r2"}},
              {"recipients", {"u1", "u2", "u3"}},
              {"left_out", {{"rooms", {"r3"}}, {"people", 1}, {"update", 0}}}};
}

// Empty for an ok status and also for an error without an API code, so comparing with a non-empty
// code proves the failure as well. An error such as "not connected" has to be checked by its text.
std::string CodeOf(const Status& st) { return !st.ok() && st.error().api() ? st.error().api()->code : ""; }

// The sends and war-cry events the journal holds, in order.
std::vector<std::string> Traffic(const KeyRig& rig) {
  // Other journal entries are skipped, so an expected list states the order and the absence of
  // extras for these kinds alone. Payloads are compared as dumped text, which makes the order of
  // their keys part of the expectation. The page's war-cry event is cut down to on, armed and
  // code; its remaining fields are checked through LastEvent.
  std::vector<std::string> out;
  for (const Entry& e : rig.journal.entries()) {
    if (e.what.starts_with("send ") || e.what == "emit voice:war_cry_in") {
      out.push_back(e.what + " " + e.value.dump());
    } else if (e.what == "emit voice:war_cry") {
      out.push_back("war_cry on=" + e.value["on"].dump() + " armed=" + e.value["armed"].dump() +
                    " code=" + e.value["code"].get<std::string>());
    }
  }
  return out;
}

// Starts inside a call, because arming and switching on are refused outside one. Tests of those
// refusals use a plain KeyRig or end the call first.
struct CryRig : KeyRig {
  CryRig() { Call(); }
  // Armed by the service for id 7 without a wait.
  void Armed(bool hold_mode = true) {
    // The mode is set before the targets arrive, so the key already behaves as the test wants once
    // the rig is armed.
    Settings([&](VoiceSettings& s) { s.war_cry_mode = hold_mode ? "hold" : "toggle"; });
    audio->onWarCryTargets(Targets());
    // Drops the events of the arming itself. After Armed, the journal holds what the test does
    // next, and LastEvent is null until something new is emitted.
    journal.Clear();
  }
  // Runs WarCryArm on a thread and waits for its request.
  std::future<Status> Arm() {
    // Counted before the thread starts, so a second arming waits for its own request: with one in
    // the journal already, it waits for two.
    size_t before = journal.Count("send VOICE_WAR_CRY");
    // WarCryArm blocks until it is answered or times out, hence the thread. The future of
    // std::async also blocks in its destructor, so a test must bring an answer, an error or the
    // timeout before it lets the future go.
    auto f = std::async(std::launch::async, [this] { return audio->WarCryArm("g1", {"r1", "r2"}); });
    EXPECT_TRUE(journal.AwaitCount("send VOICE_WAR_CRY", before + 1));
    return f;
  }
  // Null when no event has come since the last Clear. A missing event therefore fails a comparison
  // with an empty code instead of passing for one.
  Json LastEvent() {
    auto events = journal.Starting("emit voice:war_cry");
    return events.empty() ? Json() : events.back().value;
  }
};

TEST(WarCry, ArmingWaitsForTheTargetsAndTellsThePage) {
  CryRig rig;
  auto f = rig.Arm();
  // These 50 ms are real time while the manual clock stands still, so the arming cannot run into
  // its own timeout here. Still waiting means that sending the request is not enough.
  ASSERT_EQ(f.wait_for(50ms), std::future_status::timeout);
  rig.audio->onWarCryTargets(Targets());
  EXPECT_TRUE(f.get().ok());
  // The request comes first and one event follows the answer. Arming leaves the switch off.
  EXPECT_EQ(Traffic(rig), (std::vector<std::string>{R"(send VOICE_WAR_CRY {"guild_id":"g1","channel_ids":["r1","r2"]})",
                                                     "war_cry on=false armed=true code="}));
  // The whole event, field by field. "ready" is false although the war cry is armed, because no
  // keys have been handed over yet.
  EXPECT_EQ(rig.LastEvent(), (Json{{"armed", true},
                                   {"on", false},
                                   {"guild_id", "g1"},
                                   {"channel_ids", {"r1", "r2"}},
                                   {"channel_id", "c1"},
                                   {"rooms", 2},
                                   {"people", 3},
                                   {"left_out", {{"rooms", {"r3"}}, {"people", 1}, {"update", 0}}},
                                   {"war_cry_id", 7},
                                   {"ready", false},
                                   {"code", ""}}));
}

TEST(WarCry, ArmingFailures) {
  {
    KeyRig rig;  // no call
    // Called on the test's own thread: the refusal comes before anything is sent, so there is no
    // answer to wait for.
    EXPECT_EQ(CodeOf(rig.audio->WarCryArm("g1", {})), "war_cry_not_in_voice");
    rig.Call();
    // The call goes on but is no longer sealed, and that is refused with the same code as having
    // no call.
    rig.services.crypt().SetPlain(true);  // a stage audience
    EXPECT_EQ(CodeOf(rig.audio->WarCryArm("g1", {})), "war_cry_not_in_voice");
    EXPECT_TRUE(rig.Sent().empty());
  }
  {
    CryRig rig;
    rig.services.send_fails = true;
    Status st = rig.audio->WarCryArm("g1", {"r1"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "not connected");
    rig.services.send_fails = false;
    // Nothing is asked now: switching on asks.
    rig.journal.Clear();
    // The failed send must not count as a request under way, or this switch would wait for an
    // answer that cannot come. The request is the empty object, so the rooms of the failed arming
    // are not carried over.
    EXPECT_TRUE(rig.audio->WarCrySet(true).ok());
    EXPECT_EQ(rig.journal.Count("send VOICE_WAR_CRY"), 1u);
    EXPECT_EQ(rig.Sent().front().value, Json::object());
  }
  {
    CryRig rig;
    auto f = rig.Arm();
    // The timeout's timer must be pending before the clock moves. Otherwise the 5 seconds could
    // pass before it is set, and get() would block for good.
    ASSERT_TRUE(rig.services.clock.AwaitPending(1));
    rig.services.clock.Advance(5s);
    Status st = f.get();
    EXPECT_EQ(CodeOf(st), "war_cry_no_answer");
    EXPECT_EQ(st.error().text(), "the server didn't answer: try again");
  }
  {
    CryRig rig;
    auto f = rig.Arm();
    // Two armings now wait together, and a single error has to release both with the server's own
    // code and text.
    auto g = rig.Arm();
    rig.audio->onWarCryError("war_cry_too_many", "too many rooms");
    for (auto* fut : {&f, &g}) {
      Status st = fut->get();
      EXPECT_EQ(CodeOf(st), "war_cry_too_many");
      EXPECT_EQ(st.error().text(), "too many rooms");
    }
    EXPECT_EQ(rig.LastEvent()["code"], "war_cry_too_many");
  }
  {
    CryRig rig;  // the service ends it while an arming waits
    auto f = rig.Arm();
    // No targets have come, so the end carries id 0 and still releases the waiting arming. The
    // caller gets a failure code, while the page gets an empty one because "disarmed" is not shown
    // as an error.
    rig.audio->onWarCryEnded(Json{{"war_cry_id", 0}, {"code", "disarmed"}, {"message", "bye"}});
    EXPECT_EQ(CodeOf(f.get()), "war_cry_not_in_voice");
    EXPECT_EQ(rig.LastEvent()["code"], "");
  }
}

TEST(WarCry, SwitchingOnBeforeTargetsAsksOnceAndTellsWithTheTargets) {
  CryRig rig;
  rig.journal.Clear();
  // Unlike WarCryArm, this returns without waiting for the targets. The second call finds the
  // request unanswered and sends nothing more.
  EXPECT_TRUE(rig.audio->WarCrySet(true).ok());
  EXPECT_TRUE(rig.audio->WarCrySet(true).ok());
  rig.audio->onWarCryTargets(Targets());
  // VOICE_WAR_CRY_ON is held back until the targets are there. The page hears twice: on but not
  // armed at the switch, then on and armed.
  EXPECT_EQ(Traffic(rig), (std::vector<std::string>{"send VOICE_WAR_CRY {}", "war_cry on=true armed=false code=",
                                                     R"(send VOICE_WAR_CRY_ON {"on":true})",
                                                     "war_cry on=true armed=true code="}));
  rig.journal.Clear();
  // Switching off leaves the war cry armed.
  EXPECT_TRUE(rig.audio->WarCrySet(false).ok());
  EXPECT_EQ(Traffic(rig), (std::vector<std::string>{R"(send VOICE_WAR_CRY_ON {"on":false})",
                                                     "war_cry on=false armed=true code="}));
}

TEST(WarCry, SwitchingOnIsRefusedOutsideASealedCallWithTheMicOnAndUnmuted) {
  struct Case {
    const char* what;
    std::function<void(CryRig&)> make;
    std::string code;
  } cases[] = {
      {"mic off", [](CryRig& r) { r.Call(false); }, "war_cry_not_in_voice"},
      {"no call", [](CryRig& r) { r.EndCall(); }, "war_cry_not_in_voice"},
      {"a stage audience", [](CryRig& r) { r.services.crypt().SetPlain(true); }, "war_cry_not_in_voice"},
      {"muted", [](CryRig& r) { r.audio->SetMute(true); }, "war_cry_muted"},
  };
  for (const Case& c : cases) {
    CryRig rig;
    c.make(rig);
    // Making the case may write to the journal itself, so it is cleared before the attempt. The
    // refusal is then seen in the returned status alone, with no send and no event.
    rig.journal.Clear();
    Status st = rig.audio->WarCrySet(true);
    EXPECT_EQ(CodeOf(st), c.code) << c.what;
    EXPECT_TRUE(Traffic(rig).empty()) << c.what;
  }
  CryRig rig;  // the key gets the code through the page's event
  rig.Armed();
  rig.audio->SetMute(true);
  rig.journal.Clear();
  rig.audio->warCryKey(true);
  EXPECT_EQ(Traffic(rig), (std::vector<std::string>{"war_cry on=false armed=true code=war_cry_muted"}));
}

TEST(WarCry, TheKeyInHoldAndToggleMode) {
  {
    CryRig rig;
    rig.Armed(true);
    // In hold mode the press switches on and the release switches off, which gives one send and
    // one event for each.
    rig.audio->warCryKey(true);
    EXPECT_TRUE(rig.State().cry_key_held);
    rig.audio->warCryKey(false);
    EXPECT_EQ(Traffic(rig), (std::vector<std::string>{R"(send VOICE_WAR_CRY_ON {"on":true})",
                                                       "war_cry on=true armed=true code=",
                                                       R"(send VOICE_WAR_CRY_ON {"on":false})",
                                                       "war_cry on=false armed=true code="}));
  }
  {
    CryRig rig;  // switched on, then the key held and let go: it stays on
    rig.Armed(true);
    ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
    rig.journal.Clear();
    // The war cry is on already, so this press changes nothing, and the release must not undo a
    // switch that the key did not make.
    rig.audio->warCryKey(true);
    rig.audio->warCryKey(false);
    EXPECT_TRUE(Traffic(rig).empty());
    EXPECT_EQ(rig.LastEvent(), Json());
  }
  {
    CryRig rig;
    rig.Armed(false);
    // In toggle mode the presses alone count: the first switches on, the second switches off, and
    // two presses with two releases give four entries.
    rig.audio->warCryKey(true);
    rig.audio->warCryKey(false);  // ups do nothing
    rig.audio->warCryKey(true);
    rig.audio->warCryKey(false);
    EXPECT_FALSE(rig.State().cry_key_held);
    EXPECT_EQ(Traffic(rig), (std::vector<std::string>{R"(send VOICE_WAR_CRY_ON {"on":true})",
                                                       "war_cry on=true armed=true code=",
                                                       R"(send VOICE_WAR_CRY_ON {"on":false})",
                                                       "war_cry on=false armed=true code="}));
  }
}

TEST(WarCry, TheKeyHeldOpensTheGateInPushToTalk) {
  CryRig rig;
  // F1 is not pressed in this test, so in push-to-talk the gate can open through the war-cry key
  // alone.
  rig.Settings([](VoiceSettings& s) {
    s.mode = "ptt";
    s.ptt_key = "F1";
    s.war_cry_key = "F9";
  });
  rig.Armed(true);
  EXPECT_FALSE(rig.GateOpen());
  rig.tap->Press(testing::Code("F9"), true);
  // The press is handled on a task, so the gate is read after the tasks have been joined.
  rig.services.JoinTasks();
  EXPECT_TRUE(rig.GateOpen());
  // The binding changes while held: the hold is let go.
  rig.Settings([](VoiceSettings& s) { s.war_cry_key = "F10"; });
  rig.services.JoinTasks();
  // No release of F9 was sent. Without letting go at the change of binding, the gate would stay
  // open on a key that is no longer bound.
  EXPECT_FALSE(rig.GateOpen());
  EXPECT_FALSE(rig.State().cry_key_held);
}

TEST(WarCry, TheServiceEndsOrRefuses) {
  {
    CryRig rig;
    rig.Armed();
    ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
    rig.audio->onWarCryEnded(Json{{"war_cry_id", 8}, {"code", "x"}});  // another war cry's
    rig.audio->onWarCryEnded(Json{{"war_cry_id", 7}, {"code", "disarmed"}, {"message", "m"}});
    // "disarmed" is an ordinary end and reaches the page as an empty code. Other codes, such as
    // war_cry_room_gone below, are passed on so that the page can tell the user.
    EXPECT_EQ(rig.LastEvent()["code"], "");
    EXPECT_EQ(rig.LastEvent()["armed"], false);
    EXPECT_EQ(rig.LastEvent()["guild_id"], "g1") << "the targets survive";
    EXPECT_EQ(rig.LastEvent()["channel_ids"], (Json{"r1", "r2"}));
  }
  {
    CryRig rig;
    rig.Armed();
    rig.audio->onWarCryEnded(Json{{"war_cry_id", 7}, {"code", "war_cry_room_gone"}, {"message", "m"}});
    EXPECT_EQ(rig.LastEvent()["code"], "war_cry_room_gone");
  }
  {
    CryRig rig;
    rig.Armed();
    ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
    rig.journal.Clear();
    // While armed, an error like this concerns one request and leaves the switch as it was. A
    // server mute is different, as the voice may no longer go out.
    rig.audio->onWarCryError("war_cry_slow", "slow down");
    EXPECT_EQ(rig.LastEvent()["on"], true) << "armed: only a server mute switches off";
    rig.audio->onWarCryError("war_cry_server_muted", "muted by a moderator");
    EXPECT_EQ(rig.LastEvent()["on"], false);
    EXPECT_EQ(rig.LastEvent()["code"], "war_cry_server_muted");
  }
  {
    CryRig rig;  // not armed: any error switches off
    // On without targets: the error answers the request this switch made, so there is nothing left
    // to be on for.
    ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
    rig.audio->onWarCryError("war_cry_slow", "slow down");
    EXPECT_EQ(rig.LastEvent()["on"], false);
  }
}

TEST(WarCry, MutingSwitchesOffAndUnmutingDoesNotSwitchOn) {
  CryRig rig;
  rig.Armed();
  ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
  rig.journal.Clear();
  rig.audio->SetMute(true);
  rig.audio->SetMute(false);
  // The mute has switched the war cry off already, so deafening finds nothing to change. The
  // unmute before it adds nothing either, which leaves one send and one event.
  rig.audio->SetDeafen(true);
  EXPECT_EQ(Traffic(rig), (std::vector<std::string>{R"(send VOICE_WAR_CRY_ON {"on":false})",
                                                     "war_cry on=false armed=true code="}));
}

TEST(WarCry, TheOwnKeysGoToTheCipherAndTheCopiesToTheService) {
  CryRig rig;
  rig.Armed();
  // Sixteen bytes in the URL alphabet without padding, 22 characters, the form WarCryKeys accepts.
  // The same text is searched for below in the log and the journal.
  const std::string key = Base64URLEncode(std::string(16, '\x5a'));
  media::WarCryKeys keys{7, 3, key, "d1", {}};
  // Enough copies for three messages: at most 100 go in one, so 250 are sent as 100, 100 and 50.
  for (int i = 0; i < 250; ++i) keys.keys.push_back({"dev" + std::to_string(i), "data", "sig"});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rig.audio->WarCryKeys(keys));
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 3u);
  // Runs on across the messages, so the second must begin with dev100. A copy lost, repeated or
  // out of order breaks the match.
  size_t n = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].what, "send VOICE_WAR_CRY_KEYS");
    EXPECT_EQ(sent[i].value["war_cry_id"], 7);
    EXPECT_EQ(sent[i].value["generation"], 3);
    EXPECT_EQ(sent[i].value["device_id"], "d1");
    EXPECT_EQ(sent[i].value["keys"].size(), (std::vector<size_t>{100, 100, 50})[i]);
    for (const Json& k : sent[i].value["keys"]) EXPECT_EQ(k["device_id"], "dev" + std::to_string(n++));
  }
  // "ready" once the generation seals.
  rig.services.clock.Advance(850ms);
  EXPECT_EQ(rig.LastEvent()["ready"], true);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(key), std::string::npos);
  // The journal has not been cleared since the keys were handed over, so this covers the sends and
  // the page's events. The key itself goes to the cipher; what leaves for the service is the list
  // of copies.
  for (const Entry& e : rig.journal.entries()) EXPECT_EQ(e.value.dump().find(key), std::string::npos) << e.what;

  // Each case spoils one thing in a set that would fit the armed id 7. Generation 4 follows the 3
  // accepted above, so where it is used the generation is no reason to refuse. The "+" case has
  // the right length of 22 and fails by its alphabet alone.
  struct Bad {
    const char* what;
    media::WarCryKeys keys;
  } bad[] = {
      {"padded", {7, 4, Base64Encode(std::string(16, 'a')), "d1", keys.keys}},
      {"another alphabet", {7, 4, std::string(21, 'A') + "+", "d1", keys.keys}},
      {"15 bytes", {7, 4, Base64URLEncode(std::string(15, 'a')), "d1", keys.keys}},
      {"generation 0", {7, 0, key, "d1", keys.keys}},
      {"a foreign id", {8, 4, key, "d1", keys.keys}},
      {"id 0", {0, 4, key, "d1", keys.keys}},
  };
  for (const Bad& b : bad) {
    rig.journal.Clear();
    EXPECT_FALSE(rig.audio->WarCryKeys(b.keys)) << b.what;
    EXPECT_TRUE(rig.Sent().empty()) << b.what;
  }
  // The set accepted above is refused by a rig that was not armed, since there is no war cry whose
  // id it could match.
  CryRig unarmed;
  EXPECT_FALSE(unarmed.audio->WarCryKeys(keys));
  EXPECT_TRUE(unarmed.Sent().empty());
}

TEST(WarCry, DisarmTellsTheServiceOnlyWhenArmedOrAsked) {
  CryRig rig;
  // Nothing was armed or asked for, so the service hears nothing, yet the page still gets an event
  // with every field at its empty value.
  rig.audio->WarCryDisarm();
  EXPECT_TRUE(rig.Sent().empty());
  EXPECT_EQ(rig.LastEvent(), (Json{{"armed", false},
                                   {"on", false},
                                   {"guild_id", ""},
                                   {"channel_ids", Json::array()},
                                   {"channel_id", ""},
                                   {"rooms", 0},
                                   {"people", 0},
                                   {"left_out", {{"rooms", Json::array()}, {"people", 0}, {"update", 0}}},
                                   {"war_cry_id", 0},
                                   {"ready", false},
                                   {"code", ""}}));
  rig.Armed();
  ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
  rig.journal.Clear();
  rig.audio->WarCryDisarm();
  // Null disarms, where an empty object would ask for targets. No separate VOICE_WAR_CRY_ON with
  // false goes out, although the switch was on.
  EXPECT_EQ(Traffic(rig), (std::vector<std::string>{"send VOICE_WAR_CRY null", "war_cry on=false armed=false code="}));
}

TEST(WarCry, ARejoinKeepsTheSwitchAndAsksAgainAfterTheOffer) {
  CryRig rig;
  rig.Armed();
  ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
  // A cry shown from someone else, so that the end of the session has something to take off the
  // page.
  rig.audio->onWarCryIn(Json{{"user_id", "u9"}, {"guild_id", "g2"}, {"channel_id", "c2"}, {"on", true}});
  rig.journal.Clear();
  // With true the switch survives, but the arming is lost and the cries shown are taken off.
  rig.audio->warCrySessionEnded(true);
  rig.audio->warCryRearm();
  rig.audio->warCryRearm();  // once only
  // A new id after the rejoin. The switch was kept, so the answer sends VOICE_WAR_CRY_ON at once
  // without another press.
  rig.audio->onWarCryTargets(Targets(9));
  EXPECT_EQ(Traffic(rig),
            (std::vector<std::string>{
                R"(emit voice:war_cry_in {"user_id":"u9","guild_id":"g2","channel_id":"c2","on":false})",
                "war_cry on=true armed=false code=",
                R"(send VOICE_WAR_CRY {"guild_id":"g1","channel_ids":["r1","r2"]})",
                R"(send VOICE_WAR_CRY_ON {"on":true})", "war_cry on=true armed=true code="}));
  rig.journal.Clear();
  // With false the switch falls as well, and the rearm after it finds nothing to ask for.
  rig.audio->warCrySessionEnded(false);
  rig.audio->warCryRearm();
  EXPECT_EQ(Traffic(rig), (std::vector<std::string>{"war_cry on=false armed=false code="}));
}

TEST(WarCry, UndecodableFramesAreIgnored) {
  CryRig rig;
  rig.journal.Clear();
  // No object at all, an id that is zero, text or negative, and lists of the wrong type. One bad
  // field drops the whole frame, even with a valid id of 7.
  for (const Json& v : {Json(), Json("x"), Json{{"war_cry_id", 0}}, Json{{"war_cry_id", "7"}},
                        Json{{"war_cry_id", -7}}, Json{{"war_cry_id", 7}, {"channel_ids", "r1"}},
                        Json{{"war_cry_id", 7}, {"rooms", 3}}}) {
    rig.audio->onWarCryTargets(v);
  }
  rig.audio->onWarCryEnded(Json{{"code", 5}});
  // A cry needs a user id that is text. The guild and the channel may be missing, as the test of
  // the most callers below relies on.
  rig.audio->onWarCryIn(Json{{"on", true}});
  rig.audio->onWarCryIn(Json{{"user_id", 5}, {"on", true}});
  EXPECT_TRUE(rig.journal.entries().empty());
  rig.EndCall();  // targets outside a call
  // These targets are well formed and are dropped only because the call is over.
  rig.audio->onWarCryTargets(Targets());
  EXPECT_TRUE(rig.journal.entries().empty());
}

// Ids are short: a war cry coming in with a longer one is not shown, and past 256 callers
// crying in a newcomer is not (one already shown still changes).
TEST(WarCry, CriesInWithLongIdsOrPastTheMostCallersAreNotShown) {
  CryRig rig;
  // The two sides of the limit: 64 characters are still taken, 65 are not.
  const std::string id64(64, 'i'), id65(65, 'i');
  struct Case {
    const char* name;
    std::string user, guild, channel;
    bool shown;
  };
  const Case cases[] = {
      {"ids of 64", id64, id64, id64, true},
      {"user id of 65", id65, "g", "c", false},
      {"guild id of 65", "u", id65, "c", false},
      {"channel id of 65", "u", "g", id65, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.journal.Clear();
    rig.audio->onWarCryIn(Json{{"user_id", c.user}, {"guild_id", c.guild}, {"channel_id", c.channel}, {"on", true}});
    EXPECT_EQ(rig.journal.Count("emit voice:war_cry_in"), c.shown ? 1u : 0u);
  }
  // Takes off the caller the first case left shown, so the loop below starts from none and fills
  // the 256 places exactly, u0 to u255.
  rig.audio->onWarCryIn(Json{{"user_id", id64}, {"on", false}});
  for (int i = 0; i < 256; ++i) rig.audio->onWarCryIn(Json{{"user_id", "u" + std::to_string(i)}, {"on", true}});
  rig.journal.Clear();
  rig.audio->onWarCryIn(Json{{"user_id", "newcomer"}, {"on", true}});
  // u7 holds a place already, so its move to g2 is shown even though the places are full.
  rig.audio->onWarCryIn(Json{{"user_id", "u7"}, {"guild_id", "g2"}, {"on", true}});
  // The end reports every shown caller as off. That gives u7 its second line and would also reveal
  // the newcomer if it had been kept silently.
  rig.audio->warCrySessionEnded(true);
  const std::vector<std::string> traffic = Traffic(rig);
  EXPECT_EQ(std::count_if(traffic.begin(), traffic.end(),
                          [](const std::string& t) { return t.find(R"("newcomer")") != std::string::npos; }),
            0)
      << ::testing::PrintToString(traffic);
  EXPECT_EQ(std::count_if(traffic.begin(), traffic.end(),
                          [](const std::string& t) { return t.find(R"("user_id":"u7","guild_id":"g2")") != std::string::npos; }),
            2);  // shown in g2, then taken off at the end
}

// On and armed, the microphone's frames are sealed with the war cry's keys; otherwise with
// the room's.
TEST(WarCry, TheVoiceGoesOutUnderTheWarCrysKeysWhileOnAndArmed) {
  // A KeyRig and not a CryRig: the call is begun by hand below, with a track whose writer keeps
  // the sealed frames for reading.
  KeyRig rig;
  auto writer = std::make_shared<testing::RecordingWriter>();
  auto track = testing::MicTrackTo(writer);
  ASSERT_NE(track, nullptr);
  FrameKey room;
  room.fill(1);
  // The room's keys are at epoch 3, the number that marks a frame as sealed for the room.
  rig.services.crypt().SetKeys(3, 1, {{1, room}});
  rig.services.SetChannel("c1");
  {
    // The settings fields and beginCallLocked are used under the services' lock. The block ends it
    // before settingsChanged is called.
    std::lock_guard lock(rig.services.mu());
    rig.services.fields().settings.auto_gain = false;
    rig.services.fields().settings.noise_suppression = false;
    rig.services.fields().settings.echo_cancellation = false;
    rig.audio->beginCallLocked(track, *rig.audio->newOpusEncoder(0), true);
  }
  rig.audio->settingsChanged();
  rig.audio->configureGate("vad", false, -90);  // every frame opens the gate
  rig.audio->onWarCryTargets(Targets(7));
  ASSERT_TRUE(rig.audio->WarCryKeys({7, 1, Base64URLEncode(std::string(16, 'k')), "d1", {}}));
  // Lets the new generation begin to seal before the war cry is switched on.
  rig.services.clock.Advance(850ms);
  // The war cry's id is part of the epoch, so a frame's header alone tells which keys sealed it.
  const uint64_t cry = kWarCryEpochBase + 7;

  // Kept between the calls of speak, so the voice runs on without a jump: five frames move it by
  // 4800 samples.
  size_t at = 0;
  // The epochs of the frames sent for so many frames spoken.
  auto speak = [&](int frames) {
    for (int i = 0; i < frames; ++i, at += 960) rig.audio->Frame(testing::Voiced(at, 960));
    std::vector<uint64_t> epochs;
    for (const testing::Sent& s : writer->sent) {
      auto parsed = ParseSealed(s.payload);
      // A frame that cannot be parsed counts as epoch 0, which matches neither the room nor the
      // war cry and so fails the check.
      epochs.push_back(parsed.ok() ? parsed->head.epoch : 0);
    }
    // Each call must report its own frames alone, or those from before a switch would be counted
    // after it.
    writer->sent.clear();
    return epochs;
  };
  auto all = [](std::vector<uint64_t> epochs, uint64_t e) {
    // all_of is true for an empty range, so without the first test a gate that sent nothing would
    // pass.
    return !epochs.empty() && std::all_of(epochs.begin(), epochs.end(), [&](uint64_t x) { return x == e; });
  };
  EXPECT_TRUE(all(speak(5), 3));
  ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
  // All the frames must carry the new epoch, so the switch holds from the first frame after it.
  EXPECT_TRUE(all(speak(5), cry));
  ASSERT_TRUE(rig.audio->WarCrySet(false).ok());
  EXPECT_TRUE(all(speak(5), 3));
  ASSERT_TRUE(rig.audio->WarCrySet(true).ok());
  // The war cry ends while the switch is on. The voice must fall back to the room's keys at once,
  // neither stopping nor staying under the ended war cry's.
  rig.audio->onWarCryEnded(Json{{"war_cry_id", 7}, {"code", "disarmed"}});
  EXPECT_TRUE(all(speak(5), 3)) << "no longer armed";
}

}  // namespace
}  // namespace orvy::media
