// Sending staged uploads to the fake chat service through the real PostFiles: the request
// read back by Python's email package, the limit, scripted conversions and cancels.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/core.h"
#include "core/core_test_access.h"
#include "core/multipart_check.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "uploads_fixture.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvy::testing::ParseMultipart;
using orvy::testing::Sha256Hex;
using Json = core::Json;

constexpr const char* kRoute = "/api/v1/channels/7/messages";

// A converter that plays a script: whether a file needs converting, and a conversion that
// writes, fails, or waits until its upload is cancelled.
class ScriptedConverter final : public videoconv::Converter {
 public:
  enum class Mode { write, fail, wait };
  // The switches are atomic because a test may run Send on another thread while it reads or sets
  // them here.
  std::atomic<Mode> mode{Mode::write};
  std::atomic<bool> needs{true};
  std::atomic<bool> shrink{false};  // the made file keeps 100 bytes of the source
  // Counts the calls of NeedsConversion. The gate test polls it to learn that the second upload
  // has got as far as that question.
  std::atomic<int> asked{0};
  // Fulfilled when a waiting conversion has begun. A promise can be set once, so a test may let no
  // more than one conversion reach the wait mode.
  std::promise<void> started;

  Result<bool> NeedsConversion(const std::string&) override {
    ++asked;
    return needs.load();
  }
  // Reports 0 and 0.5 in each mode and 1 after writing the file, so the reports tell how far a
  // conversion got. In the failing and waiting modes dst is never created.
  Status Convert(const CancelPtr& cancel, const std::string& src, const std::string& dst,
                 const Progress& progress) override {
    progress(0);
    progress(0.5);
    switch (mode.load()) {
      case Mode::fail:
        return Error("the system cannot read this video: scripted");
      case Mode::wait:
        started.set_value();
        while (!cancel->canceled()) cancel->SleepFor(1s);
        // The cause of the cancel is passed on as the error, which lets the caller tell a cancel
        // from a video that could not be converted.
        return *cancel->cause();
      case Mode::write:
        break;
    }
    std::string source = testing::ReadFile(src);
    // The prefix "made of " is 8 bytes long, so the made file is 8 bytes larger than its source,
    // or 108 bytes when shrinking a source of at least 100.
    std::ofstream(dst, std::ios::binary) << "made of " << (shrink ? source.substr(0, 100) : source);
    progress(1);
    return Ok();
  }
};

// Runs Uploads with the scripted converter and the real PostFiles against the fake service. A test
// sets the script through converter_, stages with Staged, calls Send and reads the result with
// SentParts.
class Send : public testing::UploadsFixture {
 protected:
  Send() {
    Make(Uploads::Hooks{[this](const CancelPtr& cancel, std::string_view path,
                               const std::map<std::string, std::string>& fields,
                               const std::vector<core::FormFile>& files, const core::ProgressWriter& progress) {
                          return core_.PostFiles(cancel, path, fields, files, progress);
                        },
                        converter_, nullptr});
    svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::Json(200, R"({"id":"m1","n":[1,2]})"); });
    // The session gives core_ the service's address and a token; PostFiles itself is handed just a
    // path.
    core::CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  }

  // Starts an upload and stages every file and poster in full.
  std::string Staged(const std::vector<UploadFile>& files, const std::vector<std::string>& data,
                     const std::vector<std::string>& posters, int64_t limit = 0, const ops::OutMessage& msg = {}) {
    auto id = uploads().Start("7", msg, files, limit);
    // ASSERT_TRUE returns without a value and cannot stand in a function that returns a string, so
    // a failed start is recorded here and then reported to the caller as an empty id.
    EXPECT_TRUE(id.ok()) << id.error().text();
    if (!id.ok()) return "";
    for (size_t i = 0; i < files.size(); ++i) {
      // Sizes come from the file list and bytes from data, so the two must agree or Send finds the
      // file incomplete. An empty file gets no chunk, since Start has already created it whole.
      if (files[i].size > 0) Stage(*id, std::to_string(i), data[i]);
      if (files[i].poster > 0) Stage(*id, std::to_string(i) + "/poster", posters[i]);
    }
    return *id;
  }

  // The parts of the one request the service received.
  Json SentParts() {
    // Waits for the first request, so a test that sends twice still gets the parts of the first
    // one here.
    auto req = svc_.WaitForRequest(0);
    EXPECT_TRUE(req);
    if (!req) return Json::array();
    return ParseMultipart(*req->header("Content-Type"), req->body);
  }

  core::Core core_{core::CoreOptions{}};
  fake::FakeService svc_;
  // Shared with Uploads, so a test can change the script between two sends of the same fixture.
  std::shared_ptr<ScriptedConverter> converter_ = std::make_shared<ScriptedConverter>();
};

using testing::Bytes;

TEST_F(Send, OneMultipartRequestThatReadsBack) {
  // With no need to convert and no limit set, the video must go out byte for byte under its own
  // name.
  converter_->needs = false;
  const std::string video = Bytes(700 << 10, 1), poster = Bytes(2000, 2), notes = Bytes(1000, 3);
  // Path steps, quotes, a backslash and a UTF-8 letter all have to reach the service as they are,
  // since the name is data in the form and is not used as a path.
  const std::string hostile = "../caf\xC3\xA9 \"x\"/..\\y.MOV";
  ops::OutMessage msg;
  msg.content = "look";
  msg.reply_to = "5";
  msg.nonce = "not in the form";
  std::string id = Staged({{hostile, "video/quicktime", static_cast<int64_t>(video.size()), 2000, true},
                           {"notes\r\n.txt", "text/plain", 1000, 0, false},
                           {"empty.bin", "", 0, 0, false}},
                          {video, notes, ""}, {poster, "", ""}, 0, msg);
  ASSERT_FALSE(id.empty());
  auto answer = uploads().Send(id);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, R"({"id":"m1","n":[1,2]})");
  EXPECT_EQ(converter_->asked, 1) << "only the video is looked at";

  auto req = svc_.WaitForRequest(0);
  ASSERT_TRUE(req);
  EXPECT_EQ(svc_.Requests().size(), 1u);
  Json parts = ParseMultipart(*req->header("Content-Type"), req->body);
  // The form fields come first, in the key order of the map that holds them, and then the files,
  // each followed directly by its poster. A null filename marks a plain field.
  struct Want {
    std::string name;
    Json filename, type;
    std::string content;
  } const want[] = {
      {"content", nullptr, nullptr, "look"},
      {"reply_mention", nullptr, nullptr, "false"},
      {"reply_to", nullptr, nullptr, "5"},
      {"spoiler.0", nullptr, nullptr, "true"},
      {"files", hostile, "video/quicktime", video},
      {"poster.0", "poster.jpg", "image/jpeg", poster},
      // CR and LF reach the service escaped, within one part.
      {"files", "notes%0D%0A.txt", "text/plain", notes},
      {"files", "empty.bin", "application/octet-stream", ""},
  };
  ASSERT_EQ(parts.size(), std::size(want)) << parts.dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(parts[i]["name"], want[i].name) << i;
    EXPECT_EQ(parts[i]["filename"], want[i].filename) << i;
    // The type is compared for file parts alone, as the table gives none for plain fields.
    if (!want[i].type.is_null()) {
      EXPECT_EQ(parts[i]["type"], want[i].type) << i;
    }
    EXPECT_EQ(parts[i]["length"], want[i].content.size()) << i;
    EXPECT_EQ(parts[i]["sha256"], Sha256Hex(want[i].content)) << i;
  }

  EXPECT_FALSE(fs::exists(folder(id))) << "the folder goes with the send";
  // A sent upload is forgotten together with its folder, so a second send cannot post the message
  // twice.
  auto again = uploads().Send(id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "the upload is gone");

  // 716800 + 2000 + 1000 = 719800. The bytes of the form's own text and headers are not counted in
  // the progress, for staging or for sending.
  const int64_t staged = static_cast<int64_t>(video.size() + poster.size() + notes.size());
  ASSERT_FALSE(events("staging").empty());
  EXPECT_EQ(events("staging").back().done, staged);
  EXPECT_EQ(events("staging").back().total, staged);
  auto sending = events("sending");
  ASSERT_GE(sending.size(), 2u);
  EXPECT_EQ(sending.back().done, staged);
  EXPECT_EQ(sending.back().total, staged);
  EXPECT_TRUE(events("preparing").empty());
}

// A file of size 0 counts as complete from the start. The request has two parts because the
// content field is sent even when the message is empty.
TEST_F(Send, AZeroSizeFileGoesWithoutAnyChunk) {
  auto id = uploads().Start("7", {}, {{"empty.txt", "text/plain", 0, 0, false}}, 0);
  ASSERT_TRUE(id.ok());
  auto answer = uploads().Send(*id);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  Json parts = SentParts();
  ASSERT_EQ(parts.size(), 2u) << parts.dump();
  EXPECT_EQ(parts[1]["filename"], "empty.txt");
  EXPECT_EQ(parts[1]["length"], 0);
}

TEST_F(Send, AnIncompleteFileIsNotSent) {
  auto id = uploads().Start("7", {}, {{"a.txt", "text/plain", 4, 0, false}}, 0);
  ASSERT_TRUE(id.ok());
  // Two of the four declared bytes arrive, so the upload is known but not whole, and Send must
  // stop before it posts anything.
  ASSERT_EQ(Put(*id, "0", 0, "ab").status, 200);
  auto r = uploads().Send(*id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the files could not be staged");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(Send, TheLimitInWholeMiB) {
  // Each file is one byte over its limit. The message shows the limit divided down to whole MiB:
  // 26214400 / 1048576 = 25, while 1000 / 1048576 gives 0.
  struct Case {
    int64_t limit, size;
    std::string message;
  } cases[] = {
      {26214400, 26214401, "file exceeds the 25 MB upload limit"},
      {1000, 1001, "file exceeds the 0 MB upload limit"},
  };
  for (const auto& c : cases) {
    std::string id = Staged({{"a.bin", "application/octet-stream", c.size, 0, false}},
                            {Bytes(static_cast<size_t>(c.size), 4)}, {""}, c.limit);
    auto r = uploads().Send(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.message);
    // The refusal is made here but has the form of a service error with a code, so a caller can
    // handle both alike.
    ASSERT_NE(r.error().api(), nullptr);
    EXPECT_EQ(r.error().api()->code, "file_too_large");
    // A send that is refused still uses up the upload, so its folder goes as well.
    EXPECT_FALSE(fs::exists(folder(id)));
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(Send, AScriptedConversionReportsAndSendsTheMadeFile) {
  const std::string clip = Bytes(5000, 5);
  std::string id = Staged({{"holiday.final.MOV", "video/quicktime", 5000, 0, false}}, {clip}, {""});
  auto r = uploads().Send(id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Json parts = SentParts();
  ASSERT_EQ(parts.size(), 2u);
  // Just the last extension is replaced, and the type changes with it, so name, type and bytes all
  // describe the made file.
  EXPECT_EQ(parts[1]["filename"], "holiday.final.mp4");
  EXPECT_EQ(parts[1]["type"], "video/mp4");
  EXPECT_EQ(parts[1]["sha256"], Sha256Hex("made of " + clip));
  std::vector<int64_t> done;
  for (const auto& e : events("preparing")) {
    EXPECT_EQ(e.total, 1000);
    done.push_back(e.done);
  }
  // The first 0 is reported by Uploads before it calls the converter; the other three are the
  // script's 0, 0.5 and 1 in thousandths.
  EXPECT_EQ(done, (std::vector<int64_t>{0, 0, 500, 1000}));
}

TEST_F(Send, AVideoOverTheLimitIsConvertedThenChecked) {
  // The converter sees no need, yet 2000 bytes are over the limit of 1500, and that alone is
  // enough to have the video converted.
  converter_->needs = false;
  converter_->shrink = true;
  std::string id = Staged({{"clip.webm", "video/webm", 2000, 0, false}}, {Bytes(2000, 6)}, {""}, 1500);
  auto r = uploads().Send(id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Json parts = SentParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["filename"], "clip.mp4");
  // 8 bytes of prefix and 100 of the source make 108, which is under 1500, so the limit is applied
  // to the made file.
  EXPECT_EQ(parts[1]["length"], 108);

  // Made no smaller, it is refused after its conversion.
  converter_->shrink = false;
  // The same clip now becomes 8 + 2000 = 2008 bytes, which is still over 1500.
  id = Staged({{"clip.webm", "video/webm", 2000, 0, false}}, {Bytes(2000, 6)}, {""}, 1500);
  r = uploads().Send(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "file exceeds the 0 MB upload limit");
  EXPECT_EQ(events("preparing").size(), 8u) << "two conversions of four reports each";
}

TEST_F(Send, AFailedConversionSendsTheFileAsItIs) {
  // With no limit in the way, a failed conversion is not an error of the send: the original goes
  // out with its own name, type and bytes.
  converter_->mode = ScriptedConverter::Mode::fail;
  const std::string clip = Bytes(3000, 7);
  std::string id = Staged({{"clip.mkv", "video/x-matroska", 3000, 0, false}}, {clip}, {""});
  auto r = uploads().Send(id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Json parts = SentParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["filename"], "clip.mkv");
  EXPECT_EQ(parts[1]["type"], "video/x-matroska");
  EXPECT_EQ(parts[1]["sha256"], Sha256Hex(clip));
}

TEST_F(Send, CancellingDuringAConversionEndsTheSendAndRemovesTheFolder) {
  converter_->mode = ScriptedConverter::Mode::wait;
  std::string id = Staged({{"clip.mov", "video/quicktime", 100, 0, false}}, {Bytes(100, 8)}, {""});
  // The future is taken before the send starts, and waiting on it makes sure that the cancel
  // arrives while Convert is running and not before it.
  auto started = converter_->started.get_future();
  auto sent = std::async(std::launch::async, [&] { return uploads().Send(id); });
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(Put(id, "0", 0, "x").status, 404) << "a sending upload takes no chunk";
  uploads().Cancel(id);
  auto r = sent.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "upload canceled: canceled");
  // A cancel must not be treated like a failed conversion, which would send the original file; the
  // kind of the error is what shows the difference.
  EXPECT_TRUE(r.error().is(ErrorKind::canceled));
  EXPECT_FALSE(fs::exists(folder(id)));
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(Send, CancellingEndsTheWaitForTheConversionGate) {
  // One conversion holds the process's gate until it is cancelled; a second upload waits
  // for the gate, and cancelling it ends that wait at once.
  converter_->mode = ScriptedConverter::Mode::wait;
  std::string first = Staged({{"a.mov", "video/quicktime", 10, 0, false}}, {Bytes(10, 9)}, {""});
  std::string second = Staged({{"b.mov", "video/quicktime", 10, 0, false}}, {Bytes(10, 10)}, {""});
  auto started = converter_->started.get_future();
  auto holder = std::async(std::launch::async, [&] { return uploads().Send(first); });
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  auto waiter = std::async(std::launch::async, [&] { return uploads().Send(second); });
  while (converter_->asked < 2) std::this_thread::sleep_for(1ms);
  // Both uploads have now been asked about, which happens before the gate, so the second has
  // nothing left but to wait for the first.
  uploads().Cancel(second);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "upload canceled: canceled");
  for (const auto& e : events("preparing")) EXPECT_NE(e.id, second) << "the second never began converting";
  // A zero wait just looks at the state: a timeout means that the first Send has not returned, so
  // cancelling the second did not touch it.
  EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the first still converts";
  // The script waits until it is cancelled, so without this line holder.get() would block for
  // ever.
  uploads().Cancel(first);
  EXPECT_FALSE(holder.get().ok());
}

TEST_F(Send, ThisBuildsConverterSendsAVideoItCannotDecodeAsItIs) {
  // The real decision over a container whose video track holds nothing to decode.
  Make(Uploads::Hooks{[this](const CancelPtr& cancel, std::string_view path,
                             const std::map<std::string, std::string>& fields,
                             const std::vector<core::FormFile>& files, const core::ProgressWriter& progress) {
                        return core_.PostFiles(cancel, path, fields, files, progress);
                      },
                      nullptr, nullptr});
  // Sizes and counts in an MP4 container are big-endian, highest byte first: 86 becomes 00 00 00
  // 56 in hexadecimal.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // A box is its size, a type of four letters and its payload, and the size includes those first 8
  // bytes: the sample entry below has 78 bytes of payload and says 86.
  auto box = [&](std::string_view type, const std::string& payload) {
    return be32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) + payload;
  };
  // 78 bytes are the fixed fields of a video sample entry, all zero here. No hvcC box follows, so
  // a decoder finds neither a picture size nor its parameters.
  std::string hevc_entry = box("hvc1", std::string(78, '\0'));
  // The nesting is what a reader walks to find a track's codec: the handler "vide" marks the track
  // as video, and stsd, with its count of 1, holds the entry that names HEVC.
  std::string trak = box("trak", box("mdia", box("hdlr", std::string(8, '\0') + "vide" + std::string(12, '\0')) +
                                                 box("minf", box("stbl", box("stsd", std::string(4, '\0') + be32(1) +
                                                                                         hevc_entry)))));
  const std::string clip = box("ftyp", "isom" + be32(0)) + box("moov", trak) + box("mdat", Bytes(500, 11));
  std::string id = Staged({{"clip.mov", "video/quicktime", static_cast<int64_t>(clip.size()), 0, false}}, {clip}, {""});
  auto r = uploads().Send(id);
  ASSERT_TRUE(r.ok()) << r.error().text();
  Json parts = SentParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["filename"], "clip.mov");
  EXPECT_EQ(parts[1]["type"], "video/quicktime");
  EXPECT_EQ(parts[1]["sha256"], Sha256Hex(clip));
  auto preparing = events("preparing");
  // The single report is the 0 that Uploads makes before converting. More than one would mean that
  // the converter had made progress, and none that the clip was never taken for HEVC.
  ASSERT_EQ(preparing.size(), 1u) << "the conversion began, and failed at once";
  EXPECT_EQ(preparing[0].done, 0);
}

}  // namespace
}  // namespace orvy::shell
