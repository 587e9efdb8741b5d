// The received "VOICE_" frames on the real engine with recording sides: what each
// operation and error code sends, emits and hands to the sides.
#include <gtest/gtest.h>

#include "engine_rig.h"
#include "rtc/loopback.h"

namespace orvy::media::testing {
namespace {

// The journal's entries from the sides and the hooks out, without the reports' own noise.
std::vector<std::string> Acts(const Journal& j) {
  std::vector<std::string> out;
  for (const std::string& n : j.names()) {
    // The whole name is compared, so "emit voice:moved" stays in the list.
    if (n == "emit voice:me") continue;
    out.push_back(n);
  }
  return out;
}

// One frame, the state it meets and what must follow. The rows count on the values the loop sets
// up: a row in a call is in room "c1", and the share being watched is that of "u1".
struct Row {
  const char* name;
  const char* op;
  const char* value;
  bool in_call, sharing, rejoining;
  std::vector<std::string> acts;  // in order; for an ended call only the first ones
  const char* emitted = nullptr;  // the JSON of the first emit, when any
};

TEST(HandleFrame, Table) {
  // The same code can end differently by state: missing_permission stops only the share while one
  // runs, but ends the call when there is none. An error that names a room other than "c1" is
  // still emitted but leaves the call alone, and a move or rejoin whose from_channel_id is not the
  // current room does nothing.
  std::vector<Row> rows = {
      {"war cry error", "VOICE_ERROR", R"({"code":"war_cry_muted","message":"m"})", true, false, false,
       {"audio.onWarCryError"}},
      {"stage full", "VOICE_ERROR", R"({"code":"stage_full","message":"full"})", true, false, false,
       {"emit voice:notice"}, R"({"code":"stage_full","message":"full"})"},
      {"not invited", "VOICE_ERROR", R"({"code":"not_invited","message":"no"})", true, false, false,
       {"emit voice:notice"}, R"({"code":"not_invited","message":"no"})"},
      {"missing permission while sharing", "VOICE_ERROR", R"({"code":"missing_permission","message":"nope"})", true,
       true, false, {"emit voice:error", "share.stopShare"}, R"({"message":"nope"})"},
      {"missing permission without a share", "VOICE_ERROR", R"({"code":"missing_permission","message":"nope"})", true,
       false, false, {"emit voice:error", "audio.endCallLocked"}, R"({"message":"nope"})"},
      {"other code ends the call", "VOICE_ERROR", R"({"code":"server_error","message":"boom","channel_id":"c1"})",
       true, false, false, {"emit voice:error", "audio.endCallLocked"}, R"({"message":"boom"})"},
      {"a late error of another room", "VOICE_ERROR", R"({"code":"server_error","message":"old","channel_id":"c0"})",
       true, false, false, {"emit voice:error"}, R"({"message":"old"})"},
      {"rejoin while idle", "VOICE_REJOIN", R"({"channel_id":"c1"})", false, false, false, {}},
      {"rejoin from another room", "VOICE_REJOIN", R"({"channel_id":"c2","from_channel_id":"c9"})", true, false,
       false, {}},
      {"rejoin into room 0", "VOICE_REJOIN", R"({"channel_id":"0","from_channel_id":"c1"})", true, false, false, {}},
      {"rejoin without a room", "VOICE_REJOIN", R"({"from_channel_id":"c1"})", true, false, false, {}},
      {"move without a room", "VOICE_MOVED", R"({"channel_id":"","from_channel_id":"c1"})", true, false, false, {}},
      {"move from another room", "VOICE_MOVED", R"({"channel_id":"c2","from_channel_id":"c9"})", true, false, false,
       {}},
      {"move while idle", "VOICE_MOVED", R"({"channel_id":"c2"})", false, false, false, {}},
      {"move of the current room", "VOICE_MOVED", R"({"channel_id":"c1","from_channel_id":"c1"})", true, false, false,
       {"audio.PlayChime", "emit voice:moved"}},
      {"move from anywhere", "VOICE_MOVED", R"({"channel_id":"c2"})", true, false, false,
       {"audio.PlayChime", "emit voice:moved"}},
      {"disconnect without a connection", "VOICE_ERROR", R"({"code":"disconnected"})", true, false, false, {}},
      {"undecodable error acts on what it read", "VOICE_ERROR", R"({"code":"stage_full","message":5})", true, false,
       false, {"emit voice:notice"}, R"({"code":"stage_full","message":""})"},
      {"watch of a watched share", "VOICE_WATCH",
       R"({"user_id":"u1","layer":1,"height":360,"fps":30,"limited":true,"room_limited":false})", true, false, false,
       {"share.noteWatchLayerLocked", "emit share:layer"}, R"({"user_id":"u1","layer":1,"height":360,"fps":30,"limited":true,"room_limited":false})"},
      {"watch of another", "VOICE_WATCH", R"({"user_id":"u9","layer":1})", true, false, false,
       {"share.noteWatchLayerLocked"}},
      {"uplink", "VOICE_UPLINK", R"({"kbps":900})", true, false, false, {"audio.setUplinkLocked"}},
      {"uplink below zero", "VOICE_UPLINK", R"({"kbps":-5})", true, false, false, {"audio.setUplinkLocked"}},
      {"war cry in", "VOICE_WAR_CRY_IN", R"({"id":1})", true, false, false, {"audio.onWarCryIn"}},
      {"war cry ended", "VOICE_WAR_CRY_ENDED", R"({"id":1})", true, false, false, {"audio.onWarCryEnded"}},
      {"war cry targets", "VOICE_WAR_CRY_TARGETS", R"([])", true, false, false, {"audio.onWarCryTargets"}},
      {"offer without a connection", "VOICE_OFFER", R"({"sdp":"v=0","share_layers":2})", true, false, false, {}},
      {"undecodable offer", "VOICE_OFFER", R"({"sdp":1})", true, false, false, {}},
      {"layers", "VOICE_LAYERS", R"({"wanted":[true]})", true, false, false, {}},
      {"unknown", "VOICE_SOMETHING", R"({})", true, false, false, {}},
  };
  for (const Row& r : rows) {
    // A fresh rig for each row keeps an ended call or a changed room from reaching the next one.
    EngineRig rig;
    if (r.in_call) rig.SetChannel("c1");
    ShareState share;
    share.sharing = r.sharing;
    // This is what parts the two watch rows: both reach the share side, but only the frame for
    // "u1" is also emitted as share:layer.
    share.watching = "u1";
    rig.share->SetState(share);
    {
      std::lock_guard lock(rig.engine->mu());
      rig.engine->fields().rejoining = r.rejoining;
    }
    // Cleared after the setup, so that the journal holds only what the frame causes.
    rig.journal.Clear();
    rig.engine->HandleFrame(r.op, Json::parse(r.value));
    // An ended call goes on with the whole end of the session, on a task that takes the
    // join lock; the rest is exact, and decided before HandleFrame returns.
    bool ends = std::find(r.acts.begin(), r.acts.end(), "audio.endCallLocked") != r.acts.end();
    if (ends) {
      // The wait must come before the journal and the channel are read, as the task may still be
      // running when HandleFrame returns. Acts leaves out the entry waited for, so it does not
      // disturb the comparison.
      EXPECT_TRUE(rtc::test::WaitUntil([&] { return rig.journal.Count("emit voice:me") > 0; })) << r.name;
    }
    std::vector<std::string> acts = Acts(rig.journal);
    // Only the expected beginning is compared: with two expected acts and five recorded, the last
    // three are cut. The min keeps a journal that is too short as it is, where a plain resize
    // would pad it with empty names.
    if (ends) acts.resize(std::min(acts.size(), r.acts.size()));
    EXPECT_EQ(acts, r.acts) << r.name;
    if (r.emitted != nullptr) {
      // These entries are not filtered as in Acts, so the expected emit must come before any "emit
      // voice:me".
      std::vector<Entry> emits = rig.journal.Starting("emit ");
      // An ASSERT, since emits[0] on an empty list would be undefined; a failure here ends the
      // whole table, not just the row.
      ASSERT_FALSE(emits.empty()) << r.name;
      EXPECT_EQ(emits[0].value, Json::parse(r.emitted)) << r.name;
    }
    bool ended = std::find(acts.begin(), acts.end(), "audio.endCallLocked") != acts.end();
    // The channel must be empty after an ended call and in rows that began without one, and still
    // set in all others. So a stopped share or a refused move may not lose the room.
    EXPECT_EQ(rig.engine->Channel().empty(), ended || !r.in_call) << r.name;
  }
}

TEST(HandleFrame, AMoveToAnotherRoomDropsTheKeysAndOneInPlaceKeepsThem) {
  EngineRig rig;
  rig.SetChannel("c1");
  ASSERT_TRUE(rig.engine->VoiceFrameKeys("c1", 1, 1, {{1, FrameKey{}}}));
  // Moved to the room it is already in: the keys belong to "c1" and stay good.
  rig.engine->HandleFrame("VOICE_MOVED", Json{{"channel_id", "c1"}});
  EXPECT_TRUE(rig.engine->crypt().Ready());
  rig.engine->HandleFrame("VOICE_MOVED", Json{{"channel_id", "c2"}, {"from_channel_id", "c1"}});
  EXPECT_FALSE(rig.engine->crypt().Ready());
  EXPECT_EQ(rig.engine->Channel(), "c2");
  // The move in place emitted voice:moved too, so the last entry is the one to look at. It carries
  // the new room alone, without the from_channel_id of the frame.
  EXPECT_EQ(rig.journal.Starting("emit voice:moved").back().value, (Json{{"channel_id", "c2"}}));
  EXPECT_EQ(rig.journal.Starting("emit voice:me").back().value["channel_id"], "c2");
}

TEST(HandleFrame, UplinkAndLayersLandUnderTheLock) {
  EngineRig rig;
  rig.engine->HandleFrame("VOICE_UPLINK", Json{{"kbps", -5}});
  // A negative rate is raised to 0 before the audio side gets it.
  EXPECT_EQ(rig.journal.Starting("audio.setUplinkLocked").back().value, Json::array({0}));
  rig.engine->HandleFrame("VOICE_LAYERS", Json{{"wanted", {true, false}}});
  // A null list and a missing one both leave the last list standing, so {true, false} must survive
  // this frame and the next.
  rig.engine->HandleFrame("VOICE_LAYERS", Json{{"wanted", nullptr}});
  rig.engine->HandleFrame("VOICE_LAYERS", Json::object());
  {
    // Held in a block of its own, so the lock is given back before the next HandleFrame changes
    // the same field.
    std::lock_guard lock(rig.engine->mu());
    EXPECT_EQ(rig.engine->fields().layer_wanted, (std::vector<bool>{true, false}));
  }
  // An empty list, unlike a null one, is a real value and replaces what was there.
  rig.engine->HandleFrame("VOICE_LAYERS", Json{{"wanted", Json::array()}});
  std::lock_guard lock(rig.engine->mu());
  EXPECT_EQ(rig.engine->fields().layer_wanted, std::vector<bool>{});
}

TEST(HandleFrame, AStaleOrConnectionlessOfferChangesNothing) {
  EngineRig rig;
  rig.SetChannel("c1");
  {
    std::lock_guard lock(rig.engine->mu());
    // The offer below carries this name as its ice-ufrag, which marks it as stale; the rig has no
    // connection for it either.
    rig.engine->fields().stale.insert("old");
  }
  rig.engine->HandleFrame("VOICE_OFFER", Json{{"sdp", "v=0\r\na=ice-ufrag:old\r\n"}, {"share_layers", 3}});
  std::lock_guard lock(rig.engine->mu());
  // Still 1, not the 3 of the frame: the layer count of an offer that is dropped must not be taken
  // over.
  EXPECT_EQ(rig.engine->fields().share_max, 1);
  EXPECT_EQ(rig.journal.Count("audio.tellSound"), 0u);
}

TEST(FrameKeys, OnlyTheCurrentCallAndOnlyTheFirstKeysAskForKeyFrames) {
  EngineRig rig;
  rig.SetChannel("c1");
  std::map<uint32_t, FrameKey> keys = {{1, FrameKey{}}, {2, FrameKey{1}}};
  // Keys for another room, or for an empty room name, are refused, and the refusal emits no new
  // state.
  EXPECT_FALSE(rig.engine->VoiceFrameKeys("c2", 1, 1, keys));
  EXPECT_FALSE(rig.engine->VoiceFrameKeys("", 1, 1, keys));
  EXPECT_EQ(rig.journal.Count("emit voice:me"), 0u);
  EXPECT_TRUE(rig.engine->VoiceFrameKeys("c1", 1, 1, keys));
  EXPECT_TRUE(rig.engine->crypt().Ready());
  EXPECT_EQ(rig.journal.Count("emit voice:me"), 1u);
  // The gates merge their asks and run them on the clock.
  rig.clock->Advance(std::chrono::seconds(1));
  // One forced frame for each of the three share layers, and one for the camera below.
  EXPECT_EQ(rig.journal.Count("share.forceKeyframe"), 3u);
  EXPECT_EQ(rig.journal.Count("share.forceCamKeyframe"), 1u);
  EXPECT_TRUE(rig.engine->VoiceFrameKeys("c1", 2, 1, keys));
  // Time for any merged ask to come out: an unchanged count then means that the second keys asked
  // for nothing, not that a gate still holds it.
  rig.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.journal.Count("share.forceKeyframe"), 3u);

  // Forgetting another room's keys must not touch those of the current call.
  rig.engine->ForgetFrameKeys("c2");
  EXPECT_TRUE(rig.engine->crypt().Ready());
  rig.engine->ForgetFrameKeys("c1");
  EXPECT_FALSE(rig.engine->crypt().Ready());
  // One was counted after the first keys; the other two come from the calls since then.
  EXPECT_EQ(rig.journal.Count("emit voice:me"), 3u);
}

}  // namespace
}  // namespace orvy::media::testing
