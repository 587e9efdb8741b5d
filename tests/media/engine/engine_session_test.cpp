// The session on the real engine with recording sides, over a real connection to the
// in-process media server.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

#include "call_fixture.h"
#include "media/audio/opus_codec.h"
#include "media/audio/voice_audio.h"

namespace orvy::media::testing {
namespace {

// Takes CallTest with its defaults: the server offers by itself after a join unless a test clears
// auto_offer, which must happen before Join.
class Session : public CallTest {};

TEST_F(Session, JoinSendsVoiceJoinAfterTheDevicesThenAnswersTheOffer) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  // Devices come before the request, so a join whose devices fail has told the service nothing
  // that it would need to take back.
  EXPECT_LT(IndexOf("audio.startAudio"), IndexOf("send VOICE_JOIN"));
  EXPECT_LT(IndexOf("audio.keepNoteMic"), IndexOf("send VOICE_JOIN"));
  EXPECT_LT(IndexOf("send VOICE_JOIN"), IndexOf("audio.PlayChime"));
  EXPECT_EQ(LastSent("VOICE_JOIN"), (Json{{"channel_id", "c1"}}));
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 1));
  // The answer can be in the journal while the engine is still finishing with the offer, so the
  // fields are read only after the drain.
  ASSERT_TRUE(server->Drain());
  {
    std::lock_guard lock(rig.engine->mu());
    EXPECT_TRUE(rig.engine->fields().remote_set);
    EXPECT_TRUE(rig.engine->fields().mic_added);
    EXPECT_TRUE(rig.engine->fields().pending_ice.empty());
    // The server's own offer allows three share layers; an offer that does not name a number
    // leaves it at 1, as the next test shows.
    EXPECT_EQ(rig.engine->fields().share_max, 3);
  }
  EXPECT_EQ(rig.journal.Count("audio.tellSound"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  // Our candidates go as the standard's record, without a username fragment.
  ASSERT_TRUE(WaitUntil([&] { return rig.journal.Count("send VOICE_ICE") > 0; }));
  Json ice = LastSent("VOICE_ICE")["candidate"];
  EXPECT_TRUE(ice["candidate"].get<std::string>().starts_with("candidate:"));
  EXPECT_TRUE(ice["usernameFragment"].is_null());
  EXPECT_EQ(ice["sdpMid"], "0");
}

TEST_F(Session, CandidatesBeforeTheOfferWaitInArrivalOrder) {
  // Holds the offer back so that the test can deliver candidates first and the session description
  // by hand.
  server->auto_offer = false;
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  auto [sdp, candidates] = server->SplitOffer(1);
  ASSERT_FALSE(candidates.empty());
  Json late = candidates[0];
  // An extra candidate with a recognisable text goes in last; finding it at the back of the queue
  // shows that arrival order was kept.
  late["candidate"]["candidate"] = "candidate:9 1 udp 1 127.0.0.1 9 typ host";
  candidates.push_back(late);
  for (const Json& c : candidates) server->Frame("VOICE_ICE", c);
  ASSERT_TRUE(server->Drain());
  {
    std::lock_guard lock(rig.engine->mu());
    ASSERT_EQ(rig.engine->fields().pending_ice.size(), candidates.size());
    EXPECT_EQ(rig.engine->fields().pending_ice.back().candidate, "candidate:9 1 udp 1 127.0.0.1 9 typ host");
  }
  server->Frame("VOICE_OFFER", Json{{"sdp", sdp}});
  ASSERT_TRUE(server->Drain());
  {
    std::lock_guard lock(rig.engine->mu());
    // Applying the offer must also empty the queue, or the held candidates would never be put to
    // use.
    EXPECT_TRUE(rig.engine->fields().pending_ice.empty());
    EXPECT_EQ(rig.engine->fields().share_max, 1);  // "share_layers" absent
  }
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
}

// A service's candidates wait only for a call's offer, and no more of them than the network
// stack itself would take.
TEST_F(Session, CandidatesWaitOnlyForACallAndNoMoreThanTheStackTakes) {
  // Reads the queue's length under the engine's lock, since the connection's own threads may touch
  // the same fields.
  auto pending = [&] {
    std::lock_guard lock(rig.engine->mu());
    return rig.engine->fields().pending_ice.size();
  };
  Json c = {{"candidate", {{"candidate", "candidate:9 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMid", "0"}}}};
  // The frames go straight into the engine instead of through the server, so each has been handled
  // when the call returns and no drain is needed.
  for (int i = 0; i < 100; ++i) rig.engine->HandleFrame("VOICE_ICE", c);
  EXPECT_EQ(pending(), 0u);

  server->auto_offer = false;
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  Json too_long = c;
  // An over-long candidate is refused whole, not cut to size, and takes up no place in the queue.
  too_long["candidate"]["candidate"] = "candidate:9 1 udp 1 127.0.0.1 9 typ host " + std::string(2000, 'x');
  rig.engine->HandleFrame("VOICE_ICE", too_long);
  EXPECT_EQ(pending(), 0u);
  for (int i = 0; i < 100; ++i) rig.engine->HandleFrame("VOICE_ICE", c);
  // Of 100 frames the first 64 are held and 36 dropped. They are all identical, so repeats count
  // towards the limit and are not merged.
  EXPECT_EQ(pending(), 64u);
}

TEST_F(Session, AReofferAddsOnlyTheNewlyDueTracksInOrder) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 1));
  ASSERT_TRUE(server->Drain());
  // Makes both layers, the sound and the camera due after the first answer, so that the second
  // offer is the one that has to add them.
  ShareTwoLayers(true);
  std::vector<OfferSection> more = VoiceSections();
  // Directions are the server's: a section it only receives on is one that we can send on.
  more.push_back({.kind = MediaKind::audio, .direction = rtc::Direction::recvonly});
  more.push_back({.kind = MediaKind::video, .direction = rtc::Direction::recvonly});
  server->SetSections(more);
  server->Offer(2);
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 2));
  ASSERT_TRUE(server->Drain());
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(rig.engine->mu());
    // Holding a reference of our own lets the senders be inspected after the lock is released.
    pc = rig.engine->fields().pc;
    EXPECT_EQ(rig.engine->fields().share_added, 2);
    EXPECT_TRUE(rig.engine->fields().sound_added);
    EXPECT_TRUE(rig.engine->fields().cam_added);
  }
  std::vector<std::string> ids;
  for (const auto& s : pc->GetSenders()) ids.push_back(std::dynamic_pointer_cast<rtc::NamedTrack>(s->track())->id());
  // The senders stand in the order they were added: the microphone from the first offer, then
  // layers, sound and camera from the second.
  EXPECT_EQ(ids, (std::vector<std::string>{"audio", "layer0", "layer1", "sound", "camera"}));

  // The same offer again adds nothing.
  server->Offer(3);
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 3));
  // Still five senders: a track already marked as added must not be added again by a repeated
  // offer.
  EXPECT_EQ(pc->GetSenders().size(), 5u);
}

TEST_F(Session, JoinWithTheGatewayDownLeavesNoCall) {
  // "VOICE_JOIN" is sent after the devices have started, so a failure here has to undo a call that
  // is already partly built.
  rig.send_fails = true;
  Status st = rig.engine->Join("c1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "not connected");
  EXPECT_EQ(rig.engine->Channel(), "");
  std::vector<Entry> me = rig.journal.Starting("emit voice:me");
  ASSERT_FALSE(me.empty());
  // Only the last report counts: whatever the page heard during the attempt, it must end up
  // knowing that there is no call.
  EXPECT_EQ(me.back().value["channel_id"], "");
  std::lock_guard lock(rig.engine->mu());
  EXPECT_EQ(rig.engine->fields().pc, nullptr);
}

TEST_F(Session, AJoinWhileInACallLeavesItQuietly) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  // Drops the first join's entries, so the counts below belong to the switch alone.
  rig.journal.Clear();
  ASSERT_TRUE(rig.engine->JoinAudience("c2").ok());
  std::vector<std::string> sends = Sends();
  ASSERT_GE(sends.size(), 2u);
  EXPECT_EQ(sends[0], "send VOICE_LEAVE");
  EXPECT_EQ(rig.journal.Count("audio.PlayChime"), 1u);  // the join's only
  // The devices keep running from one call to the next; a quiet leave neither stops them nor plays
  // the leave cue.
  EXPECT_EQ(rig.journal.Count("audio.stopAudio"), 0u);
  EXPECT_EQ(rig.engine->Channel(), "c2");
  // Joining as audience has to switch the frame crypt to plain even though the call before it was
  // a sealed one.
  EXPECT_TRUE(rig.engine->crypt().Plain());
}

TEST_F(Session, AFailedConnectionLeavesWithTheCue) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 1));
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(rig.engine->mu());
    pc = rig.engine->fields().pc;
  }
  // A disconnected state by itself reports nothing: the only error counted in this test is the one
  // for the failed state.
  rig.engine->onConnectionState(pc, rtc::PeerConnectionState::disconnected);
  rig.engine->onConnectionState(pc, rtc::PeerConnectionState::failed);
  // The leave cue plays out (22 frames of 20 ms) before "VOICE_LEAVE".
  ASSERT_TRUE(rig.journal.AwaitCount("audio.PlayChime", 2));
  // The clock is moved by hand, so the leave must already be waiting on it; advancing sooner would
  // not count towards its wait.
  ASSERT_TRUE(rig.clock->AwaitPending(1));
  // 22 frames of 20 ms make 440 ms. At 439 the leave must still be held back, and one more
  // millisecond releases it.
  rig.clock->Advance(std::chrono::milliseconds(439));
  EXPECT_EQ(rig.journal.Count("send VOICE_LEAVE"), 0u);
  rig.clock->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_LEAVE", 1));
  EXPECT_LT(IndexOf("emit voice:error"), IndexOf("send VOICE_LEAVE"));
  EXPECT_EQ(rig.journal.Starting("emit voice:error")[0].value["message"], "voice connection failed");
  // The channel may be cleared a moment after "VOICE_LEAVE" goes out, hence the wait instead of a
  // direct check.
  ASSERT_TRUE(WaitUntil([&] { return rig.engine->Channel().empty(); }));
  // A failure of a connection that is no longer the call's does nothing.
  rig.engine->onConnectionState(pc, rtc::PeerConnectionState::failed);
  EXPECT_EQ(rig.journal.Count("emit voice:error"), 1u);
}

TEST_F(Session, ABadOfferIsReportedAndTheCallGoesOn) {
  server->auto_offer = false;
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  // Starts like a session description but cannot be parsed, so the offer fails before anything of
  // it is applied.
  server->Frame("VOICE_OFFER", Json{{"sdp", "v=0\r\nnot a session\r\n"}});
  ASSERT_TRUE(server->Drain());
  std::vector<Entry> errors = rig.journal.Starting("emit voice:error");
  ASSERT_EQ(errors.size(), 1u);
  // Just the prefix is checked; the rest is the parser's own wording.
  EXPECT_TRUE(errors[0].value["message"].get<std::string>().starts_with("voice negotiation: "));
  EXPECT_EQ(rig.engine->Channel(), "c1");
  // The service offers again and the call connects.
  server->Offer();
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
}

TEST_F(Session, TheEstimatorStartsAtSixMegabits) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  // The estimate is there as soon as Join returns, with no need to wait for the connection.
  std::optional<bwe::Snapshot> est = rig.engine->estimate();
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->Target, 6'000'000);
}

TEST_F(Session, RemoteVoicesAreDecodedAndMixedShareSoundOnlyWhenHeard) {
  // Makes the recording audio side really decode, which the frame counts and levels below depend
  // on.
  rig.audio->decodes = true;
  ASSERT_TRUE(rig.engine->JoinAudience("c1").ok());  // unsealed both ways
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  auto voice = *OpusEncoder::Make(OpusPreset::voice, 0);
  auto stereo = *OpusEncoder::Make(OpusPreset::share_sound, 0);
  // 960 samples are 20 ms at 48 kHz. The stereo buffer interleaves left and right, so the same
  // time takes 1920 values.
  std::vector<int16_t> mono(960), both(1920);
  for (size_t i = 0; i < mono.size(); ++i) {
    mono[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
    both[2 * i] = both[2 * i + 1] = mono[i];
  }
  uint16_t seq = 100;
  // Sends one 20 ms packet on each stream. The timestamp is the sequence number times 960, so it
  // moves on by one frame per packet: 100 gives 96'000, 101 gives 96'960.
  auto send = [&] {
    auto v = voice->encode(mono);
    ASSERT_TRUE(v.ok());
    (void)server->rtc()->SendRtp(rtc::test::ServerPacket(1111, 111, seq, seq * 960u, {v->begin(), v->end()}));
    auto s = stereo->encode(both);
    ASSERT_TRUE(s.ok());
    (void)server->rtc()->SendRtp(rtc::test::ServerPacket(2222, 111, seq, seq * 960u, {s->begin(), s->end()}));
    ++seq;
  };
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll sends another packet, so one lost or sent before the readers are up costs just
    // another round.
    send();
    return taps->Frames("u1") >= 3 && taps->Frames("u1:screen") >= 3;
  }));
  EXPECT_GT(rig.engine->voiceCounts().decoded.load(), 0);
  EXPECT_GT(rig.journal.Count("audio.noteLevel"), 0u);
  for (const Entry& e : rig.journal.Starting("audio.pushFrame")) {
    // The share's sound has already reached its tap, yet every frame pushed to the output so far
    // must be the mono voice: an unwatched share is received but not heard.
    EXPECT_EQ(e.value, Json::array({"u1", 960, 1}));
  }
  {
    std::lock_guard lock(rig.engine->mu());
    // Only the voice's SSRC is listed; the share sound's 2222 stays out of it.
    EXPECT_EQ(rig.engine->fields().mic_ssrcs, std::vector<uint32_t>{1111});
  }
  // Watched, the share's sound is heard, in stereo.
  ShareState watching;
  // Watching names the user, "u1", and that opens the sound stream "u1:screen".
  watching.watching = "u1";
  rig.share->SetState(watching);
  ASSERT_TRUE(WaitUntil([&] {
    send();
    for (const Entry& e : rig.journal.Starting("audio.pushFrame")) {
      if (e.value == Json::array({"u1:screen", 1920, 2})) return true;
    }
    return false;
  }));
  // The session's end ends the readers, which take their sources and SSRCs with them.
  rig.engine->teardown();
  // Two streams had readers, so two removals are awaited before the SSRC list is checked.
  ASSERT_TRUE(WaitUntil([&] { return rig.journal.Count("audio.removeSourceIf") == 2; }));
  std::lock_guard lock(rig.engine->mu());
  EXPECT_TRUE(rig.engine->fields().mic_ssrcs.empty());
}

TEST_F(Session, SealedVoiceOpensWithTheCallsKeysAndReportsReachOurMicrophone) {
  rig.audio->decodes = true;
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  std::map<uint32_t, FrameKey> keys;
  // Each leaf gets a key of its own: 0x41 in every byte for leaf 1 and 0x42 for leaf 2.
  for (uint32_t leaf : {1u, 2u}) keys[leaf].fill(static_cast<uint8_t>(0x40 + leaf));
  // We are leaf 1. Both ends get the same table and the same number 7 and differ only in their own
  // leaf, so each can open what the other seals.
  ASSERT_TRUE(rig.engine->VoiceFrameKeys("c1", 7, 1, keys));
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  FrameCrypt other;  // the user behind "u1", leaf 2
  other.SetKeys(7, 2, keys);
  auto voice = *OpusEncoder::Make(OpusPreset::voice, 0);
  std::vector<int16_t> pcm(960, 1000);
  uint16_t seq = 1;
  // Each round sends a sealed packet and then one that cannot be opened, so reaching three frames
  // means that the reader went on past the bad ones.
  ASSERT_TRUE(WaitUntil([&] {
    auto v = voice->encode(pcm);
    std::vector<uint8_t> sealed = other.Seal(FrameCodec::whole, *v);
    (void)server->rtc()->SendRtp(rtc::test::ServerPacket(1111, 111, seq, seq * 960u, sealed));
    // A frame that does not open is dropped, and the stream goes on.
    (void)server->rtc()->SendRtp(rtc::test::ServerPacket(1111, 111, uint16_t(seq + 1), seq * 960u, {0x78, 1, 2, 3}));
    // Two sequence numbers are used up per round; moving on by one would give the next sealed
    // packet the number of the bad one.
    seq = uint16_t(seq + 2);
    return taps->Frames("u1") >= 3;
  }));

  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(rig.engine->mu());
    pc = rig.engine->fields().pc;
  }
  // The microphone is the first track added, so its sender is at index 0.
  uint32_t mic = pc->GetSenders().at(0)->ssrc();
  rtc::ReceiverReport rr;
  rr.ssrc = 1111;
  // RTCP gives the loss as a fraction of 256, so 51 stands for about 20 percent. The engine keeps
  // the raw number.
  rr.reports = {{.ssrc = mic, .fraction_lost = 51}};
  ASSERT_TRUE(WaitUntil([&] {
    (void)server->rtc()->SendRtcp({rr});
    std::lock_guard lock(rig.engine->mu());
    return rig.engine->fields().mic_out_lost == 51 && rig.engine->fields().mic_out_at > 0;
  }));
}

TEST_F(Session, VideoTracksAreKeptUnderTheirKeys) {
  std::vector<OfferSection> sections = VoiceSections();
  // A section the server only sends on becomes a track that we receive; its stream name decides
  // the key it is stored under.
  sections.push_back({.kind = MediaKind::video, .direction = rtc::Direction::sendonly, .ssrcs = {3333},
                      .msid_stream = "u1:screen", .msid_track = "v1"});
  sections.push_back({.kind = MediaKind::video, .direction = rtc::Direction::sendonly, .ssrcs = {4444},
                      .msid_stream = "u1:camera", .msid_track = "v2"});
  server->SetSections(sections);
  ShareState watching;
  watching.watching = "u1";
  rig.share->SetState(watching);
  ASSERT_TRUE(rig.engine->JoinAudience("c1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  uint16_t seq = 1;
  // Copies the keys under the lock, because the readers add and remove entries on other threads.
  auto keys = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(rig.engine->mu());
    for (const auto& [key, track] : rig.engine->fields().video_tracks) out.push_back(key);
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] {
    for (uint32_t ssrc : {3333u, 4444u}) {
      (void)server->rtc()->SendRtp(rtc::test::ServerPacket(ssrc, 102, seq, seq * 3000u, {0x65, 0x88, 0x80, 1}));
    }
    ++seq;
    return keys().size() == 2;
  }));
  // The two kinds are keyed differently: "u1:screen" is stored under the bare user, "u1:camera"
  // under "u1:cam".
  EXPECT_EQ(keys(), (std::vector<std::string>{"u1", "u1:cam"}));
  ASSERT_TRUE(rig.journal.AwaitCount("share.attachViewer", 1));
  EXPECT_EQ(rig.journal.Starting("share.attachViewer")[0].value[0], "u1");
  // The session's end drops the table first: the readers' late ends tell the page nothing.
  rig.engine->teardown();
  // The readers end some time after teardown returns. Waiting for the fourth sync gives their ends
  // time to happen; looking for "share:ended" at once could pass only because they were still
  // running.
  ASSERT_TRUE(WaitUntil([&] { return rig.journal.Count("share.syncCameras") >= 4; }));
  EXPECT_EQ(rig.journal.Count("emit share:ended"), 0u);
}

TEST_F(Session, ASecondTrackOfOneIdKeepsItsSource) {
  std::vector<OfferSection> sections = VoiceSections();
  sections.push_back({.kind = MediaKind::audio, .direction = rtc::Direction::sendonly, .ssrcs = {1113},
                      .msid_stream = "u1", .msid_track = "a3"});
  server->SetSections(sections);
  rig.audio->decodes = true;
  ASSERT_TRUE(rig.engine->JoinAudience("c1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  auto voice = *OpusEncoder::Make(OpusPreset::voice, 0);
  std::vector<int16_t> pcm(960, 500);
  uint16_t seq = 1;
  // Sends on one SSRC until the given number of sources has been added. A track is taken up when
  // its packets arrive, so the order of the calls decides which one comes second.
  auto until = [&](uint32_t ssrc, size_t sources) {
    return WaitUntil([&] {
      auto v = voice->encode(pcm);
      (void)server->rtc()->SendRtp(rtc::test::ServerPacket(ssrc, 111, seq, seq * 960u, {v->begin(), v->end()}));
      ++seq;
      return rig.journal.Count("audio.addSource") >= sources;
    });
  };
  ASSERT_TRUE(until(1111, 1));
  ASSERT_TRUE(until(1113, 2));  // the same user's voice again: it takes the source
  // The first track ends: the server gives its m-line to another stream.
  sections[0].ssrcs = {1114};
  sections[0].msid_stream = "u9";
  server->SetSections(sections);
  server->Offer(2);
  ASSERT_TRUE(rig.journal.AwaitCount("audio.removeSourceIf", 1));
  // The old track asks for a conditional removal, and the false shows that nothing was removed:
  // the source belongs to the newer track by then.
  EXPECT_EQ(rig.journal.Starting("audio.removeSourceIf")[0].value, Json::array({"u1", false}));
  std::lock_guard lock(rig.engine->mu());
  // Only the ended track's 1111 leaves the list, although both tracks carry the same user's voice.
  EXPECT_EQ(rig.engine->fields().mic_ssrcs, std::vector<uint32_t>{1113});
}


// Two video tracks of one stream: the first's late end leaves the second, which replaced
// it under the stream's key, registered, and tells the page nothing.
TEST_F(Session, TheLateEndOfAReplacedVideoTrackChangesNothing) {
  std::vector<OfferSection> sections = VoiceSections();
  for (uint32_t ssrc : {3333u, 3334u}) {
    sections.push_back({.kind = MediaKind::video, .direction = rtc::Direction::sendonly, .ssrcs = {ssrc},
                        .msid_stream = "u1:screen", .msid_track = "v" + std::to_string(ssrc)});
  }
  server->SetSections(sections);
  ShareState watching;
  watching.watching = "u1";
  rig.share->SetState(watching);
  ASSERT_TRUE(rig.engine->JoinAudience("c1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  // Gives the SSRC of the track now held under "u1", or 0 when there is none, so a missing entry
  // matches neither track.
  auto registered = [&]() -> uint32_t {
    std::lock_guard lock(rig.engine->mu());
    auto it = rig.engine->fields().video_tracks.find("u1");
    return it == rig.engine->fields().video_tracks.end() ? 0 : it->second->ssrc();
  };
  uint16_t seq = 1;
  auto until = [&](uint32_t ssrc) {
    return WaitUntil([&] {
      (void)server->rtc()->SendRtp(rtc::test::ServerPacket(ssrc, 102, seq, seq * 3000u, {0x65, 0x88, 0x80, 1}));
      ++seq;
      return registered() == ssrc;
    });
  };
  ASSERT_TRUE(until(3333));
  // The order matters: 3334 must arrive while 3333 is registered in order to replace it.
  ASSERT_TRUE(until(3334));
  // Taken before the new offer, so that the one sync added afterwards can be put down to the old
  // reader's end.
  const size_t syncs = rig.journal.Count("share.syncCameras");
  // The first track ends: the server gives its m-line to another stream.
  sections[4].ssrcs = {3335};
  // Index 4 is the section that carried 3333, the first one appended after the voice sections.
  sections[4].msid_stream = "u9:screen";
  server->SetSections(sections);
  server->Offer(2);
  ASSERT_TRUE(rig.journal.AwaitCount("share.syncCameras", syncs + 1));  // the old reader's end
  EXPECT_EQ(registered(), 3334u);
  EXPECT_EQ(rig.journal.Count("emit share:ended"), 0u);
}

// The session's end forgets the fragments of the connections dropped during the call.
TEST_F(Session, TheEndOfASessionForgetsTheStaleFragments) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  ASSERT_TRUE(server->Drain());
  // Replaces the connection inside the call, which leaves exactly one stale entry behind.
  rig.engine->Restarting();
  ASSERT_TRUE(server->Drain());
  {
    std::lock_guard lock(rig.engine->mu());
    EXPECT_EQ(rig.engine->fields().stale.size(), 1u);
  }
  rig.engine->teardown();
  std::lock_guard lock(rig.engine->mu());
  EXPECT_TRUE(rig.engine->fields().stale.empty());
}

// A join that fails after its quiet leave of the last call still stops that call's devices.
TEST_F(Session, AJoinThatCannotBuildItsCallStopsTheLeftCallsDevices) {
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  // Scripted only after the first join, which needs its encoder to succeed.
  rig.audio->script.Fail("newOpusEncoder", Error("opus: no encoder"));
  rig.journal.Clear();
  Status st = rig.engine->Join("c2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "opus: no encoder");
  EXPECT_EQ(rig.journal.Count("send VOICE_LEAVE"), 1u);
  EXPECT_LT(IndexOf("send VOICE_LEAVE"), IndexOf("audio.stopAudio"));
  // A quiet leave keeps the devices running for the call that follows. When that call cannot be
  // built, the failing join itself has to stop them, and just once.
  EXPECT_EQ(rig.journal.Count("audio.stopAudio"), 1u);
  EXPECT_EQ(rig.engine->Channel(), "");
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), 0u);
}

// A join whose devices cannot start fails with their error and leaves no call behind.
TEST_F(Session, AJoinWhoseDevicesFailLeavesNoCall) {
  // The failure comes at the first step towards a call, ahead of the request and the chime, so
  // neither may appear in the journal.
  rig.audio->script.Fail("startAudio", Error(VoiceAudio::kMicOff));
  Status st = rig.engine->Join("c1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), VoiceAudio::kMicOff);
  EXPECT_EQ(rig.engine->Channel(), "");
  EXPECT_EQ(Pc(), nullptr);
  EXPECT_EQ(rig.journal.Count("send VOICE_JOIN"), 0u);
  EXPECT_EQ(rig.journal.Count("audio.PlayChime"), 0u);
  // Even after a failed start the audio side is told that the call ended, so that it can drop what
  // it had set up.
  EXPECT_LT(IndexOf("audio.startAudio"), IndexOf("audio.endCallLocked"));
  EXPECT_EQ(rig.journal.Starting("emit voice:me").back().value["channel_id"], "");
}

// An offer applied to a connection that a rejoin replaced meanwhile changes nothing of the
// new connection: it stays waiting for its own offer.
struct OfferHook {
  // Shared, because the engine's options are built before the test body runs: the lambda in them
  // holds this pointer, and the test fills in the function later.
  std::shared_ptr<std::function<void()>> applied = std::make_shared<std::function<void()>>();
};
// OfferHook has to be the first base. Bases are built in the order listed, and CallTest's
// constructor argument already copies applied.
class OfferRace : public OfferHook, public CallTest {
 protected:
  OfferRace()
      : CallTest(
            [hook = applied](std::shared_ptr<rtc::GlibLoop> loop, std::shared_ptr<Taps> taps) {
              EngineOptions o = Loopback(std::move(loop), std::move(taps));
              o.offer_applied = [hook] {
                // An empty function would throw when called, so the hook does nothing until a test
                // has set it.
                if (*hook) (*hook)();
              };
              return o;
            },
            VoiceSections()) {}
};

TEST_F(OfferRace, AnOfferForAReplacedConnectionChangesNothing) {
  server->auto_offer = false;
  std::atomic<bool> once{false};
  // Set before the engine could apply an offer.
  *applied = [&] {
    // Restarts for the first applied offer only; the exchange keeps a later one from starting
    // another rejoin.
    if (!once.exchange(true)) rig.engine->Restarting();
  };
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  server->Offer();
  ASSERT_TRUE(server->Drain());
  EXPECT_TRUE(once.load());
  std::lock_guard lock(rig.engine->mu());
  EXPECT_TRUE(rig.engine->fields().rejoining);
  // The old offer was applied, but to a connection that is no longer the call's, so it must not
  // mark the new one as having its remote description or its microphone.
  EXPECT_FALSE(rig.engine->fields().remote_set);
  EXPECT_FALSE(rig.engine->fields().mic_added);
  EXPECT_EQ(rig.journal.Count("send VOICE_ANSWER"), 0u);
}

// The media server's feedback on our video over the real connection: picture-loss and
// full-intra requests ask the layer (or the camera's gate) for a key frame, and a REMB
// becomes the layer's bitrate limit.
TEST_F(Session, FeedbackOnOurVideoReachesTheShareSide) {
  server->auto_offer = false;
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  // Called before the offer, so all the tracks are due at once. Without the sound track the camera
  // is the fourth sender.
  ShareTwoLayers(false);
  std::vector<OfferSection> sections = VoiceSections();
  sections.push_back({.kind = MediaKind::video, .direction = rtc::Direction::recvonly});
  server->SetSections(sections);
  server->Offer();
  ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 1));
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(rig.engine->mu());
    pc = rig.engine->fields().pc;
  }
  std::vector<std::shared_ptr<rtc::RtpSender>> senders = pc->GetSenders();
  ASSERT_EQ(senders.size(), 4u);  // microphone, two layers, camera
  const uint32_t layer0 = senders[1]->ssrc(), layer1 = senders[2]->ssrc(), camera = senders[3]->ssrc();
  // Repeats the feedback until the share side records the wanted call, since a single RTCP packet
  // may be lost. Null args accept any arguments.
  auto until = [&](const std::vector<rtc::RtcpPacket>& batch, const std::string& what, const Json& args) {
    return WaitUntil([&] {
      (void)server->rtc()->SendRtcp(batch);
      for (const Entry& e : rig.journal.Starting(what)) {
        if (args.is_null() || e.value == args) return true;
      }
      return false;
    });
  };
  // The request names an SSRC; the engine has to turn it into the layer's index, here 1 for the
  // second layer.
  EXPECT_TRUE(until({rtc::PictureLossIndication{.sender_ssrc = 1111, .media_ssrc = layer1}}, "share.layerKeyframe",
                    Json::array({1})));
  // A full-intra request names its targets in the entries, not in one media SSRC, so it takes a
  // separate path to the same call.
  EXPECT_TRUE(until({rtc::FullIntraRequest{.sender_ssrc = 1111, .entries = {{.ssrc = layer0, .sequence_number = 1}}}},
                    "share.layerKeyframe", Json::array({0})));
  // The limit is passed on in bits per second, unchanged, together with the index of the layer it
  // names.
  EXPECT_TRUE(until({rtc::Remb{.sender_ssrc = 1111, .bitrate = 1'500'000, .ssrcs = {layer1}}}, "share.shareREMB",
                    Json::array({1, 1'500'000})));
  // The camera has no layer index, so its request goes to a call of its own and the arguments are
  // not compared.
  EXPECT_TRUE(until({rtc::PictureLossIndication{.sender_ssrc = 1111, .media_ssrc = camera}}, "share.forceCamKeyframe",
                    Json()));
}

// A recording voice note that cannot keep its microphone does not stop the call; the log
// says when it lost it.
TEST_F(Session, AVoiceNoteThatLosesItsMicrophoneIsLoggedAtTheStartAndTheEnd) {
  // The scripted error holds for both attempts, as the call begins and as it ends, and the join
  // must succeed in spite of it.
  rig.audio->script.Fail("keepNoteMic", Error("open microphone: Device busy"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.engine->Join("c1").ok());
  rig.engine->teardown();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("media: the voice message lost its mic as the call began: open microphone: Device busy"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("media: the voice message lost its mic as the call ended: open microphone: Device busy"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace orvy::media::testing
