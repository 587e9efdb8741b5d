// An independent sender to our viewer: ffmpeg's RTP muxer sends an H.264 file made by
// ffmpeg's libx264 (several slices, a delimiter before every unit, so the muxer aggregates
// small units) to a UDP port of this test; every unit the viewer hands on is decoded by
// libavcodec, and the pictures must be those ffmpeg decodes from the file itself.
// Runs in a network namespace of its own (see CMakeLists.txt): nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/libav_decoder.h"
#include "media/video/share_viewer.h"
#include "media/video_fixtures.h"
#include "rtc/rtp_packet.h"

namespace orvy::media {
namespace {

using testing::FrameMd5Column;
using testing::LibavDecoder;
using testing::RunTool;
using testing::TempDir;

constexpr int kPictures = 75;

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int BoundSocket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The whole stream fits, so a receiver the machine's load holds back loses nothing; the
  // namespace's root may go past the system's cap.
  int big = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

TEST(ViewerInteropTest, FfmpegsRtpMuxerToOurViewerDecodesToTheFilesPictures) {
  TempDir dir;
  std::string fixture = (dir / "fixture.h264").string();
  std::string made = RunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v " +
                             std::to_string(kPictures) +
                             " -c:v libx264 -preset veryfast -bf 0 -g 30 -x264-params slices=3:scenecut=0 -pix_fmt yuv420p " + fixture);
  ASSERT_EQ(made, "");
  std::vector<std::string> want =
      FrameMd5Column(RunTool("ffmpeg -v error -threads 1 -i " + fixture + " -f framemd5 -"));
  ASSERT_EQ(want.size(), size_t(kPictures));

  uint16_t port = 0;
  int fd = BoundSocket(port);
  ASSERT_GE(fd, 0);
  auto decoder = LibavDecoder::Open();
  ASSERT_TRUE(decoder.ok()) << decoder.error().text();
  std::vector<std::string> got;
  std::vector<std::string> errors;
  int keys = 0;
  ShareViewer viewer(SteadyClock(), ViewerCallbacks{[&](std::span<const uint8_t> au, bool key) {
                                                      keys += key;
                                                      auto n = (*decoder)->Decode(au, &got);
                                                      if (!n.ok()) errors.push_back(n.error().text());
                                                    },
                                                    {}, {}, {}});

  FILE* sender = popen(("ffmpeg -v error -re -i " + fixture +
                        " -bsf:v h264_metadata=aud=insert -c copy -f rtp -pkt_size 1200 rtp://127.0.0.1:" +
                        std::to_string(port) + " 2>&1")
                           .c_str(),
                       "r");
  ASSERT_NE(sender, nullptr);
  // The muxer sends in real time (2.5 s); a loaded machine may take long to start it.
  int packets = 0, unparsed = 0, quiet_ms = 0;
  std::vector<uint8_t> buf(2048);
  while (got.size() < want.size() && quiet_ms < (packets ? 3000 : 30000)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      quiet_ms += 50;
      viewer.expire();
      continue;
    }
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto packet = rtc::RtpPacket::Parse(std::span<const uint8_t>(buf.data(), size_t(n)));
    ++packets;
    quiet_ms = 0;
    if (packet.ok()) viewer.pushRTP(*packet);
    else ++unparsed;
  }
  std::string said;
  char line[512];
  while (std::fgets(line, sizeof line, sender)) said += line;
  int status = pclose(sender);
  close(fd);
  EXPECT_EQ(status, 0) << said;

  EXPECT_EQ(unparsed, 0);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(got, want) << packets << " packets";
  ViewerStats s = viewer.watched();
  EXPECT_EQ(s.frames, kPictures);
  EXPECT_EQ(s.keyframes, 3);
  EXPECT_EQ(keys, 3);
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(s.freezes, 0);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
}

}  // namespace
}  // namespace orvy::media
