// Watching others: the page's watch lists as the side keeps them, the voice state and
// "voice:me" they cause, the views of watched streams and received cameras over remote
// tracks fed through the real engine's receive side, the picture events' numbers, and the
// race of the camera views' makers.
#include <gtest/gtest.h>

#include <thread>

#include "engine_rig.h"
#include "h264_rtp_script.h"
#include "media/share/share_side.h"
#include "media/share/share_watch.h"
#include "rtc/rtp_transceiver.h"

namespace orvy::media {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::Entry;
using testing::Rtp;

std::vector<std::string> Keys(const std::vector<WatchStream>& set) {
  std::vector<std::string> out;
  for (const WatchStream& w : set) out.push_back(w.key);
  return out;
}

// The Part's list: primary B; A 720, B 1080, A 360, C's camera 360, D -1, E, F, G 480.
const std::vector<WatchStream> kList = {{"A", 720}, {"B", 1080}, {"A", 360}, {"C:cam", 360},
                                        {"D", -1},  {"E", 480},  {"F", 480}, {"G", 480}};

TEST(ChooseWatch, CleansTheListAndKeepsThePrimaryAndThreeMore) {
  struct Case {
    const char* name;
    std::string primary;
    std::vector<WatchStream> list;
    WatchChoice want;
  };
  const Case cases[] = {
      {"the table", "B", kList, {"B", {{"A", 720}, {"B", 1080}, {"E", 480}, {"F", 480}}}},
      {"missing primary", "Z", {{"A", 720}, {"B", 480}}, {"A", {{"A", 720}, {"B", 480}}}},
      {"empty list", "B", {}, {"", {}}},
      {"empty primary", "", {{"A", 0}}, {"A", {{"A", 0}}}},
      {"camera primary", "C:cam", {{"A", 480}, {"C:cam", 720}, {"D:cam", 360}}, {"C:cam", {{"A", 480}, {"C:cam", 720}}}},
      {"primary negative", "B", {{"B", -1}, {"A", 360}}, {"A", {{"A", 360}}}},
      {"empty key", "", {{"", 720}, {"A", 360}}, {"A", {{"A", 360}}}},
      {"all bad", "B", {{"B", -5}, {"", 1}}, {"", {}}},
      {"primary last", "F", {{"A", 1}, {"B", 2}, {"C", 3}, {"E", 4}, {"F", 5}}, {"F", {{"A", 1}, {"B", 2}, {"C", 3}, {"F", 5}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseWatch(c.primary, c.list), c.want) << c.name;
}

// The real engine with the real share side; remote video tracks go through its receive side.
struct Rig {
  EngineRig rig{[] {
    EngineOptions o;
    o.share = MakeShareSide({});
    return o;
  }()};
  std::vector<std::shared_ptr<rtc::TrackRemote>> tracks;
  uint32_t next_ssrc = 100;

  Rig() {
    rig.SetChannel("c1");
    rig.engine->crypt().SetPlain(true);
    rig.engine->SetReporter([this](int level, const std::string& line, const Json& properties) {
      rig.journal.Add("report " + line, Json{{"level", level}, {"properties", properties}});
    });
  }
  ~Rig() {
    for (auto& t : tracks) t->End();
  }
  ShareSide& side() { return rig.engine->share(); }
  Watching& watching() { return static_cast<ShareSession&>(side()).watching(); }
  ShareState State() {
    std::lock_guard lock(rig.engine->mu());
    return side().stateLocked();
  }
  Watching::ViewKeys Views() {
    std::lock_guard lock(rig.engine->mu());
    return watching().viewKeysLocked();
  }
  // A remote video track under a stream id, as the connection hands it over.
  std::shared_ptr<rtc::TrackRemote> Track(const std::string& stream_id) {
    rtc::NegotiatedCodec h264;
    h264.mime_type = "video/H264";
    h264.codec.payload_type = 96;
    auto t = std::make_shared<rtc::TrackRemote>("v" + stream_id, stream_id, rtc::MediaKind::video, next_ssrc++, h264);
    tracks.push_back(t);
    rig.engine->onRemoteTrack(t);
    return t;
  }
  // One key frame (SPS and IDR slice) or delta frame of two packets.
  static void Frame(rtc::TrackRemote& t, uint16_t seq, uint32_t ts, bool key) {
    t.Deliver(Rtp(seq, ts, false, key ? 'S' : 'A'));
    t.Deliver(Rtp(seq + 1, ts, true, key ? 'I' : 'D'));
  }
  std::vector<Entry> Frames() { return rig.journal.Starting("emit share:h264"); }
  size_t Count(const std::string& what) { return rig.journal.Count(what); }
  Json LastState() { return rig.journal.Starting("send VOICE_STATE").back().value; }
};

TEST(Watching, ThePartsTableWatchesBAt1080WithAEAndF) {
  Rig r;
  for (const char* id : {"A:screen", "B:screen", "E:screen", "F:screen", "G:screen", "C:camera"}) r.Track(id);
  r.side().WatchStreams("B", kList);

  ShareState s = r.State();
  EXPECT_EQ(s.watching, "B");
  EXPECT_EQ(s.watch_lines, 1080);
  EXPECT_EQ(Keys(s.watch_set), (std::vector<std::string>{"A", "B", "E", "F"}));
  Json state = r.LastState();
  EXPECT_EQ(state["watching"], "B");
  EXPECT_EQ(state["watch_lines"], 1080);
  EXPECT_EQ(state["also_watching"], Json::parse(R"([{"stream":"A","lines":720},{"stream":"E","lines":480},
                                                     {"stream":"F","lines":480}])"));
  ASSERT_EQ(r.Count("emit voice:me"), 1u);
  EXPECT_EQ(r.rig.journal.Starting("emit voice:me").back().value["watch_set"], Json::parse(R"(["A","B","E","F"])"));
  EXPECT_EQ(r.Views().watched, (std::vector<std::string>{"A", "B", "E", "F"}));
  EXPECT_TRUE(r.Views().cameras.empty());
  {
    std::lock_guard lock(r.rig.engine->mu());
    EXPECT_TRUE(r.side().hearsLocked("B"));
    EXPECT_FALSE(r.side().hearsLocked("A"));  // not without hear-all
    EXPECT_FALSE(r.side().hearsLocked(""));
  }
  r.side().SetHearAll(true);
  r.side().SetHearAll(true);
  EXPECT_EQ(r.Count("emit voice:me"), 2u);  // only the change
  std::lock_guard lock(r.rig.engine->mu());
  EXPECT_TRUE(r.side().hearsLocked("A"));
  EXPECT_FALSE(r.side().hearsLocked("G"));
}

TEST(Watching, AMissingPrimaryGivesWayAndAnEmptyListUnwatches) {
  Rig r;
  r.Track("A:screen");
  r.side().WatchStreams("Z", {{"A", 720}, {"B", 480}});
  EXPECT_EQ(r.State().watching, "A");
  EXPECT_EQ(r.State().watch_lines, 720);
  EXPECT_EQ(r.Views().watched, std::vector<std::string>{"A"});  // B has no track yet

  r.rig.journal.Clear();
  r.side().WatchStreams("A", {});
  EXPECT_EQ(r.State().watching, "");
  EXPECT_TRUE(r.State().watch_set.empty());
  EXPECT_EQ(r.State().watch_lines, 720);  // no primary: the lines stay
  EXPECT_TRUE(r.Views().watched.empty());
  EXPECT_EQ(r.Count("send VOICE_STATE"), 1u);
  EXPECT_EQ(r.Count("emit voice:me"), 1u);
  EXPECT_EQ(r.Count("report watch.ended"), 1u);

  // Nothing watched: the voice state still goes, "voice:me" does not.
  r.rig.journal.Clear();
  r.side().WatchStreams("", {});
  EXPECT_EQ(r.Count("send VOICE_STATE"), 1u);
  EXPECT_EQ(r.Count("emit voice:me"), 0u);
}

TEST(Watching, ACameraKeyAsPrimaryStaysThePrimary) {
  Rig r;
  r.Track("C:camera");
  r.side().WatchStreams("C:cam", {{"A", 480}, {"C:cam", 720}, {"D:cam", 360}});
  EXPECT_EQ(r.State().watching, "C:cam");
  EXPECT_EQ(r.State().watch_lines, 720);
  EXPECT_EQ(r.LastState()["also_watching"], Json::parse(R"([{"stream":"A","lines":480}])"));
  EXPECT_EQ(r.Views().watched, std::vector<std::string>{"C:cam"});
}

TEST(Watching, ARepeatedCallSendsTheStateButNoVoiceMe) {
  Rig r;
  r.Track("B:screen");
  r.side().WatchStreams("B", kList);
  r.rig.journal.Clear();
  r.side().WatchStreams("B", kList);
  EXPECT_EQ(r.Count("send VOICE_STATE"), 1u);
  EXPECT_EQ(r.Count("emit voice:me"), 0u);
  EXPECT_EQ(r.Count("report watch.ended"), 0u);  // the view stays
  EXPECT_EQ(r.Views().watched, std::vector<std::string>{"B"});

  // A track arriving for a watched key gets a view at once; a repeat then still says nothing new.
  r.Track("A:screen");
  EXPECT_EQ(r.Views().watched, (std::vector<std::string>{"A", "B"}));
}

TEST(Watching, ANegativeQualityIsStoredAndAWatchShareWithItWatchesNothing) {
  Rig r;
  r.Track("B:screen");
  r.side().SetWatchQuality(-5);
  EXPECT_EQ(r.State().watch_lines, -5);
  r.rig.journal.Clear();
  r.side().SetWatchQuality(-5);
  EXPECT_EQ(r.Count("send VOICE_STATE"), 0u);  // unchanged

  r.side().WatchShare("B");
  EXPECT_EQ(r.State().watching, "");
  EXPECT_TRUE(r.Views().watched.empty());

  r.side().SetWatchQuality(720);
  r.side().WatchShare("B");
  EXPECT_EQ(r.State().watching, "B");
  EXPECT_EQ(r.State().watch_set, (std::vector<WatchStream>{{"B", 720}}));
  r.side().SetWatchQuality(1080);
  EXPECT_EQ(r.State().watch_set, (std::vector<WatchStream>{{"B", 1080}}));
  EXPECT_EQ(r.LastState()["watch_lines"], 1080);
}

TEST(Watching, ACameraWatchedThenUnwatchedMovesBetweenItsViews) {
  Rig r;
  r.side().SetCameras({"C", "C", "A"});
  EXPECT_EQ(r.State().cameras, (std::vector<std::string>{"A", "C"}));
  r.Track("C:camera");
  EXPECT_EQ(r.Views().cameras, std::vector<std::string>{"C:cam"});

  r.side().WatchStreams("C:cam", {{"C:cam", 720}});
  EXPECT_TRUE(r.Views().cameras.empty());
  EXPECT_EQ(r.Views().watched, std::vector<std::string>{"C:cam"});
  EXPECT_EQ(r.Count("emit share:ended"), 0u);

  r.side().StopWatch();
  EXPECT_TRUE(r.Views().watched.empty());
  EXPECT_EQ(r.Views().cameras, std::vector<std::string>{"C:cam"});
  EXPECT_EQ(r.Count("emit share:ended"), 0u);

  // Off the camera list: its view closes and the page hears the camera ended.
  r.rig.journal.Clear();
  r.side().SetCameras({"A"});
  EXPECT_TRUE(r.Views().cameras.empty());
  ASSERT_EQ(r.Count("emit share:ended"), 1u);
  EXPECT_EQ(r.rig.journal.Starting("emit share:ended")[0].value, Json({{"user_id", "C:cam"}}));
  EXPECT_EQ(r.Count("send VOICE_STATE"), 1u);
  r.side().SetCameras({"A"});
  EXPECT_EQ(r.Count("send VOICE_STATE"), 1u);  // the same list
}

TEST(Watching, PictureNumbersStartAtOneAndKeepCountingAcrossViews) {
  Rig r;
  std::shared_ptr<rtc::TrackRemote> b = r.Track("B:screen");
  r.side().WatchShare("B");
  Rig::Frame(*b, 1, 1000, true);
  Rig::Frame(*b, 3, 2000, false);
  ASSERT_TRUE(r.rig.journal.AwaitCount("emit share:h264", 2));
  std::vector<Entry> frames = r.Frames();
  EXPECT_EQ(frames[0].value["user_id"], "B");
  EXPECT_EQ(frames[0].value["seq"], 1);
  EXPECT_EQ(frames[0].value["key"], true);
  EXPECT_EQ(frames[1].value["seq"], 2);
  EXPECT_EQ(frames[1].value["key"], false);
  // The journal keeps JSON as it would travel: the bytes as a binary object's list.
  EXPECT_EQ(frames[0].value["data"]["bytes"], Json::parse("[0, 0, 0, 1, 103, 66, 0, 31, 0, 0, 0, 1, 101, 136, 132]"));
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(frames[0].value["at"].get<int64_t>(), now_ms);
  EXPECT_GT(frames[0].value["at"].get<int64_t>(), now_ms - 600'000);

  // A new view of the key (unwatched and watched again) waits for a key frame and numbers on.
  r.side().StopWatch();
  r.side().WatchShare("B");
  Rig::Frame(*b, 5, 3000, false);
  Rig::Frame(*b, 7, 4000, true);
  ASSERT_TRUE(r.rig.journal.AwaitCount("emit share:h264", 3));
  EXPECT_EQ(r.Frames()[2].value["seq"], 3);
  EXPECT_EQ(r.Frames()[2].value["key"], true);

  // A camera's numbers are its own.
  r.side().SetCameras({"C"});
  std::shared_ptr<rtc::TrackRemote> c = r.Track("C:camera");
  Rig::Frame(*c, 1, 1000, true);
  ASSERT_TRUE(r.rig.journal.AwaitCount("emit share:h264", 4));
  EXPECT_EQ(r.Frames()[3].value["user_id"], "C:cam");
  EXPECT_EQ(r.Frames()[3].value["seq"], 1);
}

TEST(Watching, ADroppedConnectionRetiresTheViewsAndTheNextOnesTracksAttachAgain) {
  Rig r;
  r.side().SetCameras({"C"});
  r.Track("B:screen");
  r.Track("C:camera");
  r.side().WatchShare("B");
  ASSERT_EQ(r.Views().watched, std::vector<std::string>{"B"});
  ASSERT_EQ(r.Views().cameras, std::vector<std::string>{"C:cam"});

  r.rig.journal.Clear();
  {
    std::lock_guard lock(r.rig.engine->mu());
    r.rig.engine->fields().video_tracks.clear();  // as the engine forgets the connection's tracks
  }
  r.side().connectionDropped();
  EXPECT_TRUE(r.Views().watched.empty());
  EXPECT_TRUE(r.Views().cameras.empty());
  EXPECT_EQ(r.Count("report watch.ended"), 1u);
  EXPECT_EQ(r.Count("emit share:ended"), 0u);
  EXPECT_EQ(r.State().watching, "B");  // the set stays for the next connection

  r.Track("B:screen");
  r.Track("C:camera");
  EXPECT_EQ(r.Views().watched, std::vector<std::string>{"B"});
  EXPECT_EQ(r.Views().cameras, std::vector<std::string>{"C:cam"});
}

TEST(Watching, KeyframeRequestsForAbsentStreamsDoNothing) {
  Rig r;
  for (const char* key : {"me", "me:cam", "B", "C:cam", ""}) r.side().RequestKeyframe(key);
  EXPECT_TRUE(r.rig.journal.entries().empty());
}

TEST(Watching, TickersEndWithinATickOfTheirViewsClose) {
  Rig r;
  r.Track("B:screen");
  const size_t before = r.rig.clock->pending();
  r.side().WatchShare("B");
  ASSERT_TRUE(r.rig.clock->AwaitPending(before + 1));
  // A tick while open: the view waits for a key frame, so the asker tries again in time.
  r.rig.clock->Advance(50ms);
  ASSERT_TRUE(r.rig.clock->AwaitPending(before + 1));
  r.side().StopWatch();
  r.rig.clock->Advance(50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.rig.clock->pending(), before);
}

TEST(Watching, AWatchViewWritesItsLinesWithTheServicesLayer) {
  Rig r;
  r.rig.engine->SetCounter([&r](const std::string& event, const Json& properties) {
    r.rig.journal.Add("count " + event, properties);
  });
  r.Track("B:screen");
  const size_t before = r.rig.clock->pending();
  r.side().WatchShare("B");
  ASSERT_TRUE(r.rig.clock->AwaitPending(before + 1));
  auto watch = [&](const std::string& user, bool limited) {
    r.rig.engine->HandleFrame("VOICE_WATCH", Json{{"user_id", user}, {"layer", 1}, {"height", 720}, {"fps", 30},
                                                  {"limited", limited}, {"room_limited", false}});
  };
  watch("B", true);
  watch("B", false);
  watch("Z", true);  // not watched: no word to the page
  EXPECT_EQ(r.Count("emit share:layer"), 2u);
  // The clock jumps, then one tick reads it.
  auto tick_at = [&](Duration d) {
    r.rig.clock->Advance(d);
    ASSERT_TRUE(r.rig.clock->AwaitPending(before + 1));
    r.rig.clock->Advance(50ms);
  };

  tick_at(30s);
  ASSERT_TRUE(r.rig.journal.AwaitCount("report watch.stats", 1));
  Json stats = r.rig.journal.Starting("report watch.stats")[0].value;
  EXPECT_EQ(stats["level"], 1);
  EXPECT_EQ(stats["properties"]["layer"], 1);
  EXPECT_EQ(stats["properties"]["limited"], false);  // as the service says now
  EXPECT_EQ(stats["properties"]["patience_ms"], 400);

  tick_at(30s);
  ASSERT_TRUE(r.rig.journal.AwaitCount("count video_sampled", 1));
  Json minute = r.rig.journal.Starting("count video_sampled")[0].value;
  EXPECT_EQ(minute["kind"], "screen");
  EXPECT_EQ(minute["limited"], true);  // held back at some time in the minute

  r.side().StopWatch();
  ASSERT_EQ(r.Count("report watch.ended"), 1u);
  EXPECT_EQ(r.rig.journal.Starting("report watch.ended")[0].value["level"], 1);
}

// Under TSan this is the lock check; everywhere it checks that racing makers leave at most
// one open view per key, and the view the final state asks for.
TEST(Watching, RacingCameraMakersLeaveOneViewPerKey) {
  Rig r;
  r.side().SetCameras({"C"});
  std::shared_ptr<rtc::TrackRemote> c = r.Track("C:camera");
  constexpr int kRounds = 200;
  std::thread syncs([&] {
    for (int i = 0; i < kRounds; ++i) r.watching().syncCameras();
  });
  std::thread attaches([&] {
    for (int i = 0; i < kRounds; ++i) r.watching().attachCamera("C:cam", c);
  });
  std::thread watches([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) r.side().WatchStreams("C:cam", {{"C:cam", 720}});
      else r.side().StopWatch();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    Watching::ViewKeys v = r.Views();
    EXPECT_LE(v.watched.size() + v.cameras.size(), 1u);
  }
  syncs.join();
  attaches.join();
  watches.join();
  r.watching().syncCameras();
  Watching::ViewKeys v = r.Views();
  EXPECT_TRUE(v.watched.empty());  // the last call unwatched
  EXPECT_EQ(v.cameras, std::vector<std::string>{"C:cam"});
  // Only that view gets the pictures.
  Rig::Frame(*c, 1, 1000, true);
  ASSERT_TRUE(r.rig.journal.AwaitCount("emit share:h264", 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.Frames().size(), 1u);
}

}  // namespace
}  // namespace orvy::media
