// The real engine with recording sides on a manual clock, over real connections to the
// in-process media server on 127.0.0.1: the fixture of the session and rejoin tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "engine_rig.h"
#include "media/base/h264_payload.h"
#include "media/share/share_side.h"
#include "media_server.h"
#include "rtc/loopback.h"
#include "rtc/track_local.h"

namespace orvy::media::testing {

using rtc::MediaKind;
using rtc::test::OfferSection;
using rtc::test::WaitUntil;

// What the engine decoded, by stream id.
struct Taps {
  std::mutex mu;
  std::map<std::string, size_t> frames;
  size_t Frames(const std::string& id) {
    std::lock_guard lock(mu);
    return frames[id];
  }
};

// This process's threads now.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// This process's anonymous resident memory, once the heap has given back what it can.
inline size_t ResidentAnonBytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (status >> key) {
    if (key == "RssAnon:" && status >> kb) return kb << 10;
  }
  return 0;
}

inline EngineOptions Loopback(std::shared_ptr<rtc::GlibLoop> loop, std::shared_ptr<Taps> taps) {
  EngineOptions o;
  o.loop = std::move(loop);
  if (taps) {
    o.decode_tap = [taps](const std::string& id, std::span<const int16_t>) {
      std::lock_guard lock(taps->mu);
      ++taps->frames[id];
    };
  }
  o.network.local_addresses = {"127.0.0.1"};
  o.network.allow_loopback = true;
  return o;
}

// The server's voice "u1" and its share sound "u1:screen" to us, our microphone to it.
inline std::vector<OfferSection> VoiceSections() {
  return {{.kind = MediaKind::audio, .direction = rtc::Direction::sendrecv, .ssrcs = {1111}, .msid_stream = "u1",
           .msid_track = "a1"},
          {.kind = MediaKind::audio, .direction = rtc::Direction::sendonly, .ssrcs = {2222}, .msid_stream = "u1:screen",
           .msid_track = "a2"},
          {.kind = MediaKind::video, .direction = rtc::Direction::recvonly},
          {.kind = MediaKind::video, .direction = rtc::Direction::recvonly}};
}

// The engine with the real share side on this capture bridge.
inline EngineOptions WithShareSide(std::shared_ptr<rtc::GlibLoop> loop, std::shared_ptr<CaptureBridge> bridge) {
  EngineOptions o = Loopback(std::move(loop), nullptr);
  ShareSideOptions share;
  share.bridge = std::move(bridge);
  o.share = MakeShareSide(std::move(share));
  return o;
}

class CallTest : public ::testing::Test {
 protected:
  using MakeOptions = std::function<EngineOptions(std::shared_ptr<rtc::GlibLoop>, std::shared_ptr<Taps>)>;

  CallTest() : CallTest(Loopback, VoiceSections()) {}
  // The engine on options of its own, the server offering these sections.
  CallTest(const MakeOptions& options, std::vector<OfferSection> sections)
      : rig(options(loop, taps)),
        server(std::make_unique<MediaServer>(loop, std::move(sections), [this](const std::string& op, const Json& v) {
          rig.engine->HandleFrame(op, v);
        })) {
    rig.before_send = [this](const std::string& op, const Json& value) {
      if (op == "VOICE_JOIN") {
        std::lock_guard lock(joins_mu);
        join_times.push_back(rig.clock->now());
      }
      server->OnSend(op, value);
    };
  }
  ~CallTest() override {
    // No leave cue to wait for on the manual clock (a test that made one let it go).
    if (rig.engine) {
      rig.engine->teardown();
      rig.engine->Close();
    }
    // Its thread may still be handing the engine a frame.
    server->Stop();
    // Close leaves the engine's tasks running (a rejoin's retry may still send to `server`);
    // its end joins them, before the server they talk to goes.
    rig.engine.reset();
    server.reset();
  }

  // A share runs with three layers, two of them told, its sound (when asked) and a camera.
  void ShareTwoLayers(bool sound) {
    auto video = [](const std::string& id) {
      rtc::CodecCapability h264{"video/H264", 90000, 0,
                                "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
      return std::shared_ptr<rtc::TrackLocal>(*rtc::LocalRtpTrack::Create(h264, id, "share"));
    };
    rtc::CodecCapability opus{"audio/opus", 48000, 2, "", {}};
    ShareTracks tracks{{video("layer0"), video("layer1"), video("layer2")},
                       sound ? *rtc::LocalRtpTrack::Create(opus, "sound", "share-sound") : nullptr, video("camera")};
    ShareState sharing;
    sharing.sharing = true;
    rig.share->SetState(sharing);
    rig.share->SetTracks(tracks);
    std::lock_guard lock(rig.engine->mu());
    rig.engine->fields().share_told = {{720, 30}, {360, 30}};
    rig.engine->fields().told_most = 2;
  }
  // Joins the call and waits until its connection is up, its frames going unsealed so that
  // the server reads them.
  void JoinPlain(const std::string& channel) {
    ASSERT_TRUE(rig.engine->Join(channel).ok());
    ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", 1));
    ASSERT_TRUE(server->Drain());
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }));
    rig.engine->crypt().SetPlain(true);
  }
  // The server offers again for a share: its three layers and its sound are added, in that
  // order, and the answer comes.
  void OfferShare() {
    std::vector<OfferSection> sections = VoiceSections();
    sections.push_back({.kind = MediaKind::video, .direction = rtc::Direction::recvonly});
    sections.push_back({.kind = MediaKind::audio, .direction = rtc::Direction::recvonly});
    server->SetSections(sections);
    const size_t answers = rig.journal.Starting("send VOICE_ANSWER").size();
    server->Offer(2);
    ASSERT_TRUE(rig.journal.AwaitCount("send VOICE_ANSWER", answers + 1));
    ASSERT_TRUE(server->Drain());
  }
  // Moves the engine's clock on in 50 ms steps, each until the tasks that wait on it wait
  // again.
  void Step(Duration d) {
    for (Duration done = std::chrono::seconds(0); done < d; done += std::chrono::milliseconds(50)) {
      size_t pending = rig.clock->pending();
      rig.clock->Advance(std::chrono::milliseconds(50));
      ASSERT_TRUE(rig.clock->AwaitPending(pending));
    }
  }

  std::shared_ptr<rtc::PeerConnection> Pc() {
    std::lock_guard lock(rig.engine->mu());
    return rig.engine->fields().pc;
  }
  Json LastSent(const std::string& op) {
    std::vector<Entry> sent = rig.journal.Starting("send " + op);
    return sent.empty() ? Json() : sent.back().value;
  }
  std::vector<std::string> Sends() {
    std::vector<std::string> out;
    for (const Entry& e : rig.journal.Starting("send ")) {
      if (e.what != "send VOICE_ICE") out.push_back(e.what);
    }
    return out;
  }
  size_t IndexOf(const std::string& what) {
    std::vector<std::string> names = rig.journal.names();
    return std::find(names.begin(), names.end(), what) - names.begin();
  }
  bool Connected() {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(rig.engine->mu());
      pc = rig.engine->fields().pc;
    }
    return pc && pc->ConnectionState() == rtc::PeerConnectionState::connected && server->rtc()->Connected();
  }
  // Key frames the server received on that SSRC.
  size_t Keys(uint32_t ssrc) {
    size_t n = 0;
    for (const rtc::RtpPacket& p : server->rtc()->Received()) n += p.header.ssrc == ssrc && payloadKind(p.payload) == 1;
    return n;
  }

  // When each "VOICE_JOIN" went, on the manual clock.
  std::vector<TimePoint> JoinTimes() {
    std::lock_guard lock(joins_mu);
    return join_times;
  }

  std::mutex joins_mu;
  std::vector<TimePoint> join_times;
  std::shared_ptr<rtc::GlibLoop> loop = rtc::GlibLoop::Start("session-net");
  std::shared_ptr<Taps> taps = std::make_shared<Taps>();
  EngineRig rig;
  std::unique_ptr<MediaServer> server;
};

}  // namespace orvy::media::testing
