// One received H.264 video stream turned into whole access units for the page: parity
// repairs lost packets, the frame assembler orders and completes frames, each frame is
// opened, and after any loss the picture freezes until the next key frame. The own
// previews feed their encoded units in directly and pass the same key-frame gate.
//
// Lock: mu_ guards every field. on_au, on_loss and on_key_packet run with it held (they
// are told of the stream's own events and must never call back into this viewer; a debug
// check catches it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/result.h"
#include "internal/fec/decoder.h"
#include "media/base/clock.h"
#include "media/video/frame_assembler.h"
#include "media/video/frame_meter.h"
#include "rtc/rtp_packet.h"

namespace orvy::media {

struct ViewerStats {
  int64_t frames = 0;
  int64_t keyframes = 0;
  int64_t bytes = 0;
  int64_t lost = 0;
  int64_t freezes = 0;
  Duration frozen{};  // including a freeze that runs
  int width = 0;      // of the last key frame's sequence parameter set
  int height = 0;
  int64_t rebuilt = 0;  // packets rebuilt from parity
  MeterReading window;  // the last second
};

struct ViewerCallbacks {
  std::function<void(std::span<const uint8_t> access_unit, bool key)> on_au;
  std::function<void()> on_loss;        // may be absent
  std::function<void()> on_key_packet;  // may be absent
  // Opens a sealed frame; absent while frames are plain. An error makes the frame lost.
  std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)> open;
};

class ShareViewer {
 public:
  static constexpr Duration kPatienceFloor = std::chrono::milliseconds(350);
  static constexpr Duration kPatienceCeiling = std::chrono::milliseconds(800);

  ShareViewer(Clock now, ViewerCallbacks callbacks);

  void pushRTP(const rtc::RtpPacket& packet);
  // Lets waits time out; the owner's ticker calls it every 50 ms.
  void expire();
  struct KeyState {
    bool waiting = false;
    bool closed = false;
  };
  KeyState keyState();
  // Freezes now (when not frozen) so that the next key frame restarts the picture.
  void restart();
  // The patience for a gap: the round trip plus 350 ms, within 350–800 ms.
  void setPatience(Duration rtt);
  Duration patienceNow();
  // A new parity decoder for a non-zero payload type other than the current one.
  void setParity(uint8_t payload_type);
  // False when unchanged. Un-pausing waits for a key frame without counting a freeze.
  bool setPaused(bool paused);
  // An own preview's access unit (Annex B).
  void feedLocal(std::span<const uint8_t> access_unit);
  ViewerStats watched();
  // Final: later pushes, expiries and feeds do nothing.
  void close();

 private:
  using Lock = std::unique_lock<std::mutex>;
  Lock lock();
  void push(rtc::RtpPacket packet, TimePoint now);
  void deliver(Assembled out, TimePoint now);
  void freeze(TimePoint now);
  void handOn(std::span<const uint8_t> access_unit, TimePoint now);
  void loss();

  const Clock now_;
  const ViewerCallbacks cb_;
  std::atomic<std::thread::id> holder_{};  // the thread inside mu_, for the re-entry check

  std::mutex mu_;
  FrameAssembler asm_;
  uint8_t parity_ = 0;
  std::unique_ptr<fec::Decoder> dec_;
  bool wait_key_ = true;  // a viewer starts frozen, with no freeze time running
  std::optional<TimePoint> frozen_at_;
  bool paused_ = false;
  bool closed_ = false;
  std::optional<uint16_t> newest_;  // the newest sequence number seen
  ViewerStats stats_;
  FrameMeter meter_;
};

}  // namespace orvy::media
