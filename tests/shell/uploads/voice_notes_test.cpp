// Voice notes: the store on its own clock, the route through the local chain (the fake
// desktop's fetch, and curl on a loopback listener in front of the same chain), a WebM that
// ffmpeg makes read back by ffprobe, and sending against the fake chat service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "core/core_test_access.h"
#include "core/multipart_check.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/run_tool.h"
#include "note_audio.h"
#include "route_listener.h"
#include "shell/uploads/voice_notes.h"
#include "shell_run.h"
#include "uploads_fixture.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using orvy::testing::ParseMultipart;
using orvy::testing::Sha256Hex;
using orvy::testing::ShellQuote;
using testing::Bytes;
using testing::NoteAudio;
using testing::Recorder;
using testing::ShellRun;
using testing::WithRecorder;

// Checks voice notes from the bare store up to a running shell. The store tests move a clock by
// hand or call ServeHTTP directly, and the route tests send requests through the desktop's Fetch.
// The operation tests hand bytes to a fake recorder, let VoiceNoteStop turn them into a kept note
// with an id and a url, then read that url back, discard the note or send it. NoteOf gives every
// note the same waveform, so expected values can be built without the recorded bytes.
constexpr int64_t kMinuteNs = int64_t{60} * 1'000'000'000;

media::VoiceNote NoteOf(const std::string& bytes, int64_t duration_ms = 1500) {
  media::VoiceNote n;
  n.data.assign(bytes.begin(), bytes.end());
  n.duration_ms = duration_ms;
  // A rising ramp of 3, 7, 11 and so on, in which entry 63 is 255. Swapped or shifted entries
  // therefore change the encoded text.
  for (size_t i = 0; i < n.waveform.size(); ++i) n.waveform[i] = static_cast<uint8_t>(i * 4 + 3);
  return n;
}

std::string WaveformOf(const media::VoiceNote& n) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(n.waveform.data()), n.waveform.size()));
}

// Appends `path` to the origin as it stands, so it must begin with a slash, and a path with "../"
// in it reaches Fetch unchanged.
platform::HttpResponse Get(ShellRun& run, const std::string& path, const char* method = "GET",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::HttpRequest r;
  r.method = method;
  r.url = "orvyapp://localhost" + path;
  for (auto& [n, v] : headers) r.headers.Add(n, v);
  return run.desktop()->Fetch(std::move(r));
}

std::vector<std::string> VoiceCopies(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code form, a folder that does not exist gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("voice-")) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(VoiceNoteStore, IdsAndAnHourOfKeeping) {
  std::atomic<int64_t> now{kMinuteNs};
  VoiceNotes notes([&] { return now.load(); });
  auto a = notes.Keep(NoteOf("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;

  // Expiry happens inside Keep, not in Get. At 61 minutes the first Get still finds `a`, and the
  // Keep that follows removes it. At exactly 60 minutes `a` survives that Keep, so the limit
  // itself still counts as held.
  struct Step {
    int64_t minutes_later;  // since `a` was kept
    bool a_held_before, a_held_after;  // around the next keep
  } const steps[] = {{59, true, true}, {60, true, true}, {61, true, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.minutes_later);
    now = kMinuteNs + s.minutes_later * kMinuteNs;
    EXPECT_EQ(notes.Get(*a) != nullptr, s.a_held_before) << "age alone lets nothing go";
    auto b = notes.Keep(NoteOf("b"));
    ASSERT_TRUE(b.ok());
    EXPECT_NE(*b, *a);
    EXPECT_EQ(notes.Get(*a) != nullptr, s.a_held_after);
    ASSERT_NE(notes.Get(*b), nullptr);
    // Each round drops its own `b`, so the next round starts with `a` as the only note.
    notes.Drop(*b);
    EXPECT_EQ(notes.Get(*b), nullptr);
  }
  // Dropping an unknown id has to return quietly.
  notes.Drop("never kept");
}

TEST(VoiceNoteStore, AServedNoteIsWholeWhenDroppedMeanwhile) {
  VoiceNotes notes;
  const std::string bytes = Bytes(100000, 1);
  auto id = notes.Keep(NoteOf(bytes));
  ASSERT_TRUE(id.ok());
  platform::HttpRequest req;
  req.method = "GET";
  req.path = std::string(kVoiceNoteRoute) + *id + ".webm";
  platform::HttpResponse got;
  platform::Responder r([&](platform::HttpResponse resp) { got = std::move(resp); });
  notes.ServeHTTP(req, r);
  // The drop falls between the answer and the reading of its body, so the stream must keep the
  // bytes alive without the store's help.
  notes.Drop(*id);
  ASSERT_TRUE(got.stream);
  auto body = platform::ReadAll(*got.stream, 1 << 20);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, bytes);
}

TEST(VoiceNoteRoute, ThroughTheChain) {
  ShellRun run({});
  const std::string bytes = Bytes(1000, 2);
  auto id = run.app().voice_notes().Keep(NoteOf(bytes));
  ASSERT_TRUE(id.ok());
  const std::string url = std::string(kVoiceNoteRoute) + *id + ".webm";
  // Each row is one request and its expected answer for a note of 1000 bytes. A suffix range of
  // 100 starts at 1000 - 100 = 900 and ends at 999, while a start of 1000 is one past the last
  // byte and gives 416. Two ranges in one header are answered with the whole note. With no ETag to
  // compare, a named tag in If-Match fails and one in If-Range turns the range off, but "*"
  // matches because the note exists.
  struct Case {
    std::string path;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string range;  // Content-Range
  } const cases[] = {
      {url, "GET", {}, 200, bytes, ""},
      {std::string(kVoiceNoteRoute) + *id, "GET", {}, 200, bytes, ""},
      {url, "HEAD", {}, 200, "", ""},
      {url, "GET", {{"Range", "bytes=0-99"}}, 206, bytes.substr(0, 100), "bytes 0-99/1000"},
      {url, "GET", {{"Range", "bytes=-100"}}, 206, bytes.substr(900), "bytes 900-999/1000"},
      {url, "GET", {{"Range", "bytes=990-"}}, 206, bytes.substr(990), "bytes 990-999/1000"},
      {url, "GET", {{"Range", "bytes=0-1,5-6"}}, 200, bytes, ""},
      {url, "GET", {{"Range", "bytes=1000-"}}, 416, "the requested range is not satisfiable\n", "bytes */1000"},
      {url, "GET", {{"If-Match", "\"x\""}}, 412, "", ""},
      {url, "GET", {{"If-Match", "*"}}, 200, bytes, ""},
      {url, "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {url, "HEAD", {{"If-None-Match", "*"}}, 304, "", ""},
      {url, "GET", {{"If-Range", "\"x\""}, {"Range", "bytes=0-9"}}, 200, bytes, ""},
      {url, "POST", {}, 405, "method not allowed\n", ""},
      {url, "GET", {{"Origin", "https://evil.example"}}, 403, "forbidden\n", ""},
      {std::string(kVoiceNoteRoute) + "0123456789abcdef01234567.webm", "GET", {}, 404, "the voice message is gone\n",
       ""},
      {std::string(kVoiceNoteRoute) + *id + ".webm.webm", "GET", {}, 404, "the voice message is gone\n", ""},
      {std::string(kVoiceNoteRoute) + "../../" + *id, "GET", {}, 404, "the voice message is gone\n", ""},
  };
  for (const Case& c : cases) {
    std::string trace = std::string(c.method) + " " + c.path;
    for (const auto& [n, v] : c.headers) trace += " " + n + ": " + v;
    SCOPED_TRACE(trace);
    platform::HttpResponse r = Get(run, c.path, c.method, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.range);
    EXPECT_FALSE(r.headers.Has("Last-Modified"));
    EXPECT_FALSE(r.headers.Has("ETag"));
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "audio/webm");
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
      // HEAD announces the full 1000 bytes although its body is empty. For GET the length is that
      // of the part sent, such as 100 for bytes 0-99.
      EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.method == std::string("HEAD") ? bytes.size()
                                                                                               : c.body.size()));
    }
  }
  EXPECT_EQ(run.Quit(), 0);
}

class VoiceNoteOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell runs with the fake recorder as its sound side, so what a recording yields is up to
    // the test.
    run_ = std::make_unique<ShellRun>(std::vector<std::string>{}, std::map<std::string, std::string>{},
                                      std::map<std::string, std::string>{}, WithRecorder(rec_));
    core::CoreTestAccess::SetSession(run_->app().core(), svc_.url(), "tok");
    svc_.Route("POST", "/api/v1/channels/7/messages",
               [](const fake::Request&) { return fake::Json(200, R"({"id":"m1","voice":true})"); });
  }

  // Records and stops `bytes` as a note; the page's view of it.
  ordered_json Record(const std::string& bytes, int64_t duration_ms = 1500) {
    EXPECT_EQ(run_->Call("VoiceNoteStart").dump(), R"({"result":null})");
    {
      // The note is put in place before the stop asks for it, and the lock is released before that
      // call so that the recorder can take it.
      std::lock_guard lock(rec_->mu);
      rec_->next = NoteOf(bytes, duration_ms);
    }
    ordered_json made = run_->Call("VoiceNoteStop");
    EXPECT_TRUE(made.contains("result")) << made.dump();
    // If the stop failed, the check above reports it and this index yields null, which the caller
    // receives.
    return made["result"];
  }

  fs::path uploads() const { return fs::path(run_->config_dir()) / "uploads"; }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  fake::FakeService svc_;
  // Declared last so that it is destroyed first: the shell is gone before the service it posts to.
  std::unique_ptr<ShellRun> run_;
};

TEST_F(VoiceNoteOps, StopKeepsTheNoteAndDiscardLetsItGo) {
  EXPECT_EQ(run_->Call("VoiceNoteStop")["error"]["message"], "no voice message is being recorded");
  EXPECT_EQ(run_->Call("VoiceNoteStart").dump(), R"({"result":null})");
  EXPECT_EQ(run_->Call("VoiceNoteStart")["error"]["message"], "a voice message is being recorded already");
  // Cancelling ends the open recording. Without that, the start inside Record would be refused as
  // a second one.
  EXPECT_EQ(run_->Call("VoiceNoteCancel").dump(), R"({"result":null})");

  const std::string bytes = Bytes(3000, 3);
  ordered_json made = Record(bytes, 2345);
  std::vector<std::string> keys;
  for (const auto& [k, _] : made.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this fixes the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "duration_ms", "waveform", "url"}));
  std::string id = made["id"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(made["duration_ms"], 2345);
  EXPECT_EQ(made["waveform"], WaveformOf(NoteOf("")));
  EXPECT_EQ(made["url"], "/orvy/voicenote/" + id + ".webm");
  EXPECT_EQ(Get(*run_, made["url"]).body, bytes);

  EXPECT_EQ(run_->Call("VoiceNoteDiscard", ordered_json::array({id})).dump(), R"({"result":null})");
  platform::HttpResponse gone = Get(*run_, made["url"]);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "the voice message is gone\n");
  ordered_json send = run_->Call("VoiceNoteSend", ordered_json::array({id, "7", {{"content", "x"}}}));
  EXPECT_EQ(send["error"]["message"], "the voice message is gone");
  // The send of a discarded note failed before anything reached the service.
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(VoiceNoteOps, TheEngineWithoutItsAudioSideSaysSo) {
  // A second shell without the fake recorder. Starting is refused, so stopping finds no recording,
  // while cancelling still succeeds with nothing to cancel.
  ShellRun plain({});
  EXPECT_EQ(plain.Call("VoiceNoteStart")["error"]["message"], "voice messages are not available in this build");
  EXPECT_EQ(plain.Call("VoiceNoteStop")["error"]["message"], "no voice message is being recorded");
  EXPECT_EQ(plain.Call("VoiceNoteCancel").dump(), R"({"result":null})");
}

TEST_F(VoiceNoteOps, SendPostsTheFormAndLetsTheNoteGo) {
  const std::string bytes = Bytes(5000, 4);
  ordered_json made = Record(bytes);
  std::string id = made["id"];
  // The content and the nonce are set here to show that neither gets through: the content part
  // arrives empty and no nonce part exists.
  ordered_json message = {{"content", "never sent"}, {"reply_to", "55"}, {"reply_mention", true}, {"nonce", "n"}};
  ordered_json sent = run_->Call("VoiceNoteSend", ordered_json::array({id, "7", message}));
  ASSERT_EQ(sent.dump(), R"({"result":{"id":"m1","voice":true}})");

  auto req = svc_.WaitForRequest(0);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/api/v1/channels/7/messages");
  ordered_json parts = ParseMultipart(*req->header("Content-Type"), req->body);
  // Parts are compared by hash, so this text has to match byte for byte, including key order and
  // the absence of spaces.
  const std::string voice = R"({"duration_ms":1500,"waveform":")" + WaveformOf(NoteOf("")) + R"("})";
  // The rows stand in the order the parts arrive, with the file last. A null filename marks a
  // plain field, whose type is not checked.
  struct Want {
    std::string name;
    ordered_json filename, type;
    std::string content;
  } const want[] = {
      {"content", nullptr, nullptr, ""},
      {"reply_mention", nullptr, nullptr, "true"},
      {"reply_to", nullptr, nullptr, "55"},
      {"voice", nullptr, nullptr, voice},
      {"files", "voice-message.webm", "audio/webm", bytes},
  };
  ASSERT_EQ(parts.size(), std::size(want)) << parts.dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(parts[i]["name"], want[i].name);
    EXPECT_EQ(parts[i]["filename"], want[i].filename);
    if (!want[i].type.is_null()) {
      EXPECT_EQ(parts[i]["type"], want[i].type);
    }
    EXPECT_EQ(parts[i]["sha256"], Sha256Hex(want[i].content));
  }
  EXPECT_TRUE(VoiceCopies(uploads()).empty());
  // A successful send removes the note from the store, so both its url and a repeated send find it
  // gone.
  EXPECT_EQ(Get(*run_, made["url"]).status, 404);
  EXPECT_EQ(run_->Call("VoiceNoteSend", ordered_json::array({id, "7", message}))["error"]["message"],
            "the voice message is gone");
}

TEST_F(VoiceNoteOps, AFailedSendKeepsTheNoteAndNoCopy) {
  // Channel 8 fails with a 500, while the route from SetUp for channel 7 still succeeds.
  svc_.Route("POST", "/api/v1/channels/8/messages", [](const fake::Request&) { return fake::Json(500, "{}"); });
  const std::string bytes = Bytes(2000, 5);
  ordered_json made = Record(bytes);
  std::string id = made["id"];
  ordered_json failed = run_->Call("VoiceNoteSend", ordered_json::array({id, "8", {{"content", ""}}}));
  EXPECT_EQ(failed["error"]["message"], "server error (500)") << failed.dump();
  // The staged copy goes even when the post fails. Another try would start from the note in the
  // store, not from a leftover file.
  EXPECT_TRUE(VoiceCopies(uploads()).empty());
  EXPECT_EQ(Get(*run_, made["url"]).body, bytes) << "held for another try";

  // These calls are turned down for their arguments. The first two name a note that is still held,
  // so a missing note cannot be the cause.
  struct Bad {
    ordered_json args;
    std::string error;
  } const bad[] = {
      {ordered_json::array({id, "8"}), "VoiceNoteSend takes 3 arguments, not 2"},
      {ordered_json::array({id, "8", {{"content", 1}}}),
       "VoiceNoteSend: argument 3 (message) must be an OutMessage: \"content\" must be a text"},
      {ordered_json::array({1, "8", {{"content", ""}}}), "VoiceNoteSend: argument 1 (id) must be a text"},
  };
  for (const Bad& b : bad) EXPECT_EQ(run_->Call("VoiceNoteSend", b.args)["error"]["message"], b.error);
  // The one request is the send that got the 500: it was not repeated, and none of the refused
  // calls posted anything.
  EXPECT_EQ(svc_.Requests().size(), 1u);
  EXPECT_TRUE(VoiceCopies(uploads()).empty());
}

TEST_F(VoiceNoteOps, AWebMOfFfmpegPlaysBackThroughCurl) {
  orvy::testing::TempDir tmp;
  const fs::path made = tmp.path() / "made.webm";
  std::string log = fake::RunTool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=d=2 -c:a libopus " +
                                  ShellQuote(made.string()));
  // A missing file most likely means ffmpeg did not run or failed, so its output is shown.
  ASSERT_TRUE(fs::exists(made)) << log;
  const std::string bytes = testing::ReadFile(made);
  // Above 200 bytes, the first 100 and the last 100 asked for below cannot overlap.
  ASSERT_GT(bytes.size(), 200u);
  std::string url = Record(bytes, 2000)["url"];

  // Hands each request from the socket to the same Fetch that the other tests call, so curl gets
  // the shell's own answers.
  testing::RouteListener listener([this](platform::HttpRequest r) { return run_->desktop()->Fetch(std::move(r)); });
  const std::string at = ShellQuote(listener.url() + url);
  const fs::path back = tmp.path() / "back.webm";
  std::string status = fake::RunTool("curl -s -o " + ShellQuote(back.string()) + " -w '%{http_code}' " + at);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(testing::ReadFile(back), bytes);
  std::string probe = fake::RunTool("ffprobe -v error -show_entries format=duration:stream=codec_name -of csv=p=0 " +
                                    ShellQuote(back.string()));
  EXPECT_NE(probe.find("opus"), std::string::npos) << probe;
  // ffprobe prints the codec on one line and the duration on the next, as in "opus" and then
  // "2.0", so the number starts after the first newline. If there is no newline, npos + 1 wraps to
  // 0 and the text is read from its start, which gives 0 for "opus" and fails the check.
  size_t nl = probe.find('\n');
  double seconds = std::atof(probe.substr(nl + 1).c_str());
  EXPECT_NEAR(seconds, 2.0, 0.05) << probe;

  struct Case {
    std::string args;
    std::string status;
    size_t length;
  } const cases[] = {
      {"-r 0-99", "206", 100},
      {"-r -100", "206", 100},
      {"-H 'If-None-Match: *'", "304", 0},
      {"-H 'If-Match: \"v1\"'", "412", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Clears the previous body so that it cannot pass for this one. ReadFile returns an empty
    // string for a missing file, so the 304 and 412 rows hold whether or not curl creates one.
    fs::remove(back);
    std::string got =
        fake::RunTool("curl -s -o " + ShellQuote(back.string()) + " -w '%{http_code}' " + c.args + " " + at);
    EXPECT_EQ(got, c.status);
    std::string body = testing::ReadFile(back);
    EXPECT_EQ(body.size(), c.length);
    // Both range rows expect 100 bytes, so only the content tells the start of the note from its
    // end.
    if (c.args == "-r 0-99") {
      EXPECT_EQ(body, bytes.substr(0, 100));
    } else if (c.args == "-r -100") {
      EXPECT_EQ(body, bytes.substr(bytes.size() - 100));
    }
  }
  // curl's -I sends HEAD, so the length checked below is that of the whole note although no body
  // comes with it.
  std::string head = fake::RunTool("curl -s -I " + at);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: audio/webm"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
  EXPECT_EQ(head.find("ETag"), std::string::npos) << head;
  // Without -o the body goes to the output first and the status is written after it, which puts "
  // 404" behind the body's own newline.
  std::string gone = fake::RunTool("curl -s -w ' %{http_code}' " + ShellQuote(listener.url() + "/orvy/voicenote/x"));
  EXPECT_EQ(gone, "the voice message is gone\n 404");
}

}  // namespace
}  // namespace orvy::shell
