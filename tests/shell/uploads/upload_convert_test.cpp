// A staged HEVC + AC-3 QuickTime video sent through this build's converter to the fake chat
// service: what arrives is read by ffprobe and mediainfo, not by our own reader.
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/core_test_access.h"
#include "core/multipart_check.h"
#include "fake_service/answers.h"
#include "fake_service/fake_service.h"
#include "fake_service/run_tool.h"
#include "uploads_fixture.h"

namespace orvy::shell {
namespace {

using orvy::testing::ParseMultipart;
using orvy::testing::Sha256Hex;
using orvy::testing::ShellQuote;

constexpr const char* kRoute = "/api/v1/channels/7/messages";

// The bytes of the part named `filename` in a multipart body.
std::string PartBytes(const std::string& content_type, const std::string& body, const std::string& filename) {
  // The delimiter inside the body is the header's boundary with two dashes in front. 9 is the
  // length of "boundary=", and the value is read to the end of the header, so it must come last
  // and without quotes.
  std::string boundary = "--" + content_type.substr(content_type.find("boundary=") + 9);
  size_t at = body.find("filename=\"" + filename + "\"");
  if (at == std::string::npos) return "";
  // A part's headers end at the first blank line, and the content starts after its four bytes.
  size_t start = body.find("\r\n\r\n", at) + 4;
  // The CRLF before the delimiter belongs to the delimiter, so leaving it in would make the cut
  // file two bytes longer than the one sent.
  size_t end = body.find("\r\n" + boundary, start);
  return body.substr(start, end - start);
}

class UploadConvert : public testing::UploadsFixture {
 protected:
  UploadConvert() {
    // Send posts through the real PostFiles of core_. No converter is given, which leaves the
    // choice to the one built in.
    Make(Uploads::Hooks{[this](const CancelPtr& cancel, std::string_view path,
                               const std::map<std::string, std::string>& fields,
                               const std::vector<core::FormFile>& files, const core::ProgressWriter& progress) {
                          return core_.PostFiles(cancel, path, fields, files, progress);
                        },
                        nullptr, nullptr});
    svc_.Route("POST", kRoute, [](const fake::Request&) { return fake::Json(200, R"({"id":"m1"})"); });
    core::CoreTestAccess::SetSession(core_, svc_.url(), "tok");
  }

  core::Core core_{core::CoreOptions{}};
  fake::FakeService svc_;
};

TEST_F(UploadConvert, AnHevcAc3MovArrivesAsH264HighAndAacWithItsIndexFirst) {
  std::string src = (tmp_.path() / "made.mov").string();
  // With the log level at error, ffmpeg prints nothing when it succeeds, so an empty output is the
  // sign that the clip was made. x265 keeps a log of its own and has to be quieted separately.
  std::string made = fake::RunTool(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=480x270:rate=30:duration=2 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:v libx265 -preset ultrafast "
      "-x265-params log-level=error -tag:v hvc1 -c:a ac3 -ac 2 " + ShellQuote(src));
  ASSERT_EQ(made, "");
  std::string clip = testing::ReadFile(src);
  auto id = uploads().Start("7", {}, {{"holiday.MOV", "video/quicktime", static_cast<int64_t>(clip.size()), 0, false}}, 0);
  ASSERT_TRUE(id.ok()) << id.error().text();
  Stage(*id, "0", clip);
  auto r = uploads().Send(*id);
  ASSERT_TRUE(r.ok()) << r.error().text();

  auto req = svc_.WaitForRequest(0);
  ASSERT_TRUE(req);
  const std::string& type = *req->header("Content-Type");
  auto parts = ParseMultipart(type, req->body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["filename"], "holiday.mp4");
  EXPECT_EQ(parts[1]["type"], "video/mp4");
  std::string sent = PartBytes(type, req->body, "holiday.mp4");
  // Two independent readings of the body must agree before the cut bytes are handed to the tools;
  // otherwise a wrong cut would look like a bad conversion.
  EXPECT_EQ(Sha256Hex(sent), parts[1]["sha256"]) << "the part as Python's email package reads it";
  std::string got = (tmp_.path() / "received.mp4").string();
  std::ofstream(got, std::ios::binary) << sent;

  std::string streams = fake::RunTool("ffprobe -v error -show_entries stream=codec_name,profile,pix_fmt,width,height "
                                      "-of csv=p=0 " + ShellQuote(got));
  EXPECT_EQ(streams, "h264,High,480,270,yuv420p\naac,LC\n");
  // MediaInfo answers Yes when the index (moov) stands before the media data (mdat).
  EXPECT_EQ(fake::RunTool("mediainfo --Output='General;%IsStreamable%' " + ShellQuote(got)), "Yes\n");
  auto preparing = events("preparing");
  ASSERT_GE(preparing.size(), 2u);
  // Progress counts in thousandths, so 1000 is a finished conversion.
  EXPECT_EQ(preparing.front().done, 0);
  EXPECT_EQ(preparing.back().done, 1000);
}

}  // namespace
}  // namespace orvy::shell
