// Sends an encoded moving pattern as plain RTP through the video sender to a UDP port on
// 127.0.0.1, and writes the same access units as an Annex B file: the loopback test has
// ffmpeg receive the one and decode the other.
//   video_rtp_peer <port> <source.h264>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "media/video/video_sender.h"
#include "media/video/x264_session.h"
#include "video_fixtures.h"

using namespace orvy;
using namespace orvy::media;

namespace {

class UdpWriter : public rtc::RtpWriter {
 public:
  UdpWriter(int fd, sockaddr_in to) : fd_(fd), to_(to) {}
  Result<size_t> Write(rtc::RtpHeader& header, std::span<const uint8_t> payload, const rtc::Attributes&) override {
    std::vector<uint8_t> buf(header.MarshalSize() + payload.size());
    auto n = rtc::MarshalRtp(header, payload, buf);
    if (!n.ok()) return n.error();
    if (sendto(fd_, buf.data(), *n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) < 0) {
      return Error("udp: send failed");
    }
    ++packets_;
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // loopback buffers stay small
    return *n;
  }
  size_t packets() const { return packets_; }

 private:
  int fd_;
  sockaddr_in to_;
  size_t packets_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: video_rtp_peer <port> <source.h264>\n");
    return 2;
  }
  auto session = X264Session::Open({EncoderUse::share, 640, 360, 30, 1'500'000});
  if (!session.ok()) return 1;
  std::vector<EncodedUnit> units;
  for (int i = 0; i < 90; ++i) {
    auto got = (*session)->Encode(testing::MovingPattern(640, 360, i), i == 45);
    if (!got.ok()) return 1;
    units.insert(units.end(), got->begin(), got->end());
  }
  for (auto& u : (*session)->Flush()) units.push_back(std::move(u));

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  auto crypt = std::make_shared<FrameCrypt>();
  crypt->SetPlain(true);  // a stage: frames pass unsealed, so ffmpeg can read them
  auto sender = VideoSender::Create("screen0", "screen", nullptr, crypt);
  rtc::NegotiatedCodec h264{"video/H264", {102, "H264", 90000, 0, "packetization-mode=1", {}}, std::nullopt};
  auto writer = std::make_shared<UdpWriter>(fd, to);
  if (!sender.ok() || !(*sender)->track()->Bind({"udp", 0x5ca1ab1e, h264, {h264}, {}, writer}).ok()) {
    return 1;
  }
  std::ofstream source(argv[2], std::ios::binary);
  for (const EncodedUnit& u : units) {
    std::vector<uint8_t> sent = (*sender)->Write(u.bytes, u.at, u.fresh);
    source.write(reinterpret_cast<const char*>(sent.data()), static_cast<std::streamsize>(sent.size()));
    // In real time, as a share sends: a receiver on a loaded machine keeps up.
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  close(fd);
  std::printf("sent %zu units in %zu packets\n", units.size(), writer->packets());
  return 0;
}
