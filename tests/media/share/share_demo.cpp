// The screen share from a terminal, through the capture bridge as the engine drives it, on
// the capture the app would choose (X11, or the desktop portal in a Wayland session):
//   share_demo sources                          the listing as the page gets it
//   share_demo record <id> <seconds> <out.h264>  the top layer of a share, as Annex B
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "media/share/capture_bridge.h"
#include "media/share/native_capture_portal.h"
#include "media/share/native_capture_x11.h"
#include "platform/capture/capture_choice.h"
#include "platform/capture/pipewire_screen.h"
#include "platform/capture/x11_grab.h"

namespace {

using namespace orvy;
using namespace orvy::media;

int Usage() {
  std::cerr << "usage: share_demo sources\n"
               "       share_demo record <id> <seconds> <out.h264>\n";
  return 2;
}

int Sources(CaptureBridge& bridge) {
  auto listed = bridge.listShareSources();
  if (!listed.ok()) {
    std::cerr << "share_demo: " << listed.error().text() << "\n";
    return 1;
  }
  for (const ShareSource& s : *listed) {
    Json j = ToJson(s);
    // A thumbnail is long: its size says enough.
    if (j.contains("thumb")) j["thumb"] = std::to_string(j["thumb"].get<std::string>().size()) + " Base64 bytes";
    std::cout << j.dump() << "\n";
  }
  return 0;
}

int Record(CaptureBridge& bridge, const std::string& id, int seconds, const std::string& out) {
  std::ofstream file(out, std::ios::binary);
  if (!file) {
    std::cerr << "share_demo: cannot write " << out << "\n";
    return 1;
  }
  std::mutex mu;
  size_t units = 0;
  auto share = bridge.startScreenShare(id, 0, 30, 4'000'000, nullptr, [&](int layer, MediaSample s) {
    if (layer != 0) return;
    std::lock_guard lock(mu);
    file.write(reinterpret_cast<const char*>(s.data.data()), static_cast<std::streamsize>(s.data.size()));
    ++units;
  });
  if (!share.ok()) {
    std::cerr << "share_demo: " << share.error().text() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*share)->stop();
  std::lock_guard lock(mu);
  std::cout << units << " access units in " << out << " (" << (*share)->encoderName() << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string what = argv[1];
  std::shared_ptr<ShareNative> native;
  if (platform::UsePortal(platform::ThisSession(platform::kScreenCastPortal))) {
    native = std::make_shared<NativeCapturePortal>(platform::OpenPortalScreen());
  } else {
    native = std::make_shared<NativeCaptureX11>("", platform::OpenX11Screen());
  }
  auto bridge = CaptureBridge::Create(native);
  native->Connect(BridgeSink(bridge));
  int rc;
  if (what == "sources" && argc == 2) {
    rc = Sources(*bridge);
  } else if (what == "record" && argc == 5) {
    int seconds = std::atoi(argv[3]);
    rc = seconds > 0 ? Record(*bridge, argv[2], seconds, argv[4]) : Usage();
  } else {
    rc = Usage();
  }
  bridge->Close();
  return rc;
}
