// NoteRecorder: one voice note being recorded. The capture chain hands it every processed
// 20 ms mono frame; it encodes each with an Opus encoder of its own (mono VoIP at 32 kbit/s,
// complexity 10, no FEC, no DTX) after a gain control of its own, keeps the packets and a
// level per packet, and at the end builds the WebM file, its duration and its waveform.
// The reporting task reads the elapsed time and the loudest level since its last look.
//
// Threads: frame runs on the capture thread, tick on the reporting task, finish on the
// caller of the stop. mu_ (a leaf) guards everything below it; a frame holds it for one
// frame. The capture thread may still hold the note for a frame after the engine let it
// go, so the recorder is shared, and finish marks it finished under mu_: later frames are
// dropped and the file it built never changes. wait_mu_ guards the reporting task's wake-ups
// and the end; it is never taken with mu_.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "internal/webm/webm.h"
#include "media/audio/agc.h"
#include "media/base/engine_values.h"
#include "media/audio/opus_codec.h"

namespace orvy::media {

class NoteRecorder {
 public:
  static constexpr int64_t kBps = 32000;
  static constexpr size_t kMostPackets = 45000;  // 15 minutes of 20 ms packets
  static constexpr int kFrameMs = 20;
  static constexpr int kWaveformPoints = 64;
  // libopus' look-ahead at 48 kHz in the VoIP application; the encoder's own answer wins.
  static constexpr uint16_t kPreSkip = 312;
  static constexpr const char* kEmpty = "the voice message is empty";

  // Fails with the encoder's error.
  static Result<std::shared_ptr<NoteRecorder>> Make(size_t most_packets = kMostPackets);

  // One processed mono frame; anything but 960 samples, and every frame once the note is
  // full or finished, is ignored. auto_gain runs the note's own gain control first.
  void frame(std::span<const int16_t> samples, bool auto_gain);

  struct Tick {
    int64_t elapsed_ms = 0;
    float peak = 0;  // the loudest frame since the last tick, RMS on a 0..1 scale
    bool full = false;
  };
  // What the reporting task tells the page; the peak starts again from 0.
  Tick tick();

  // Ends the recording for good (later frames change nothing) and builds the note.
  Result<VoiceNote> finish();

  // ---- The reporting task's wait
  // The engine let the note go (stopped, cancelled, or the engine closes).
  void end();
  // A tick of the reporting task's timer.
  void wake();
  // Waits for a wake-up after the ones seen so far; false once the note ended.
  bool awaitWake();

  uint16_t preSkip() const { return pre_skip_; }
  size_t mostPackets() const { return max_; }
  size_t packets();

 private:
  NoteRecorder(std::shared_ptr<OpusEncoder> enc, uint16_t pre_skip, size_t most)
      : enc_(std::move(enc)), pre_skip_(pre_skip), max_(most) {
    // Reserved now, so the capture thread never moves the whole list to grow it.
    packets_.reserve(most);
    levels_.reserve(most);
  }

  const std::shared_ptr<OpusEncoder> enc_;
  const uint16_t pre_skip_;
  const size_t max_;

  std::mutex mu_;
  Agc agc_;
  std::vector<int16_t> buf_ = std::vector<int16_t>(kOpusFrame);
  std::vector<webm::Packet> packets_;
  std::vector<float> levels_;
  float peak_ = 0;
  bool full_ = false;
  bool finished_ = false;

  std::mutex wait_mu_;
  std::condition_variable woken_;
  uint64_t wakes_ = 0;
  uint64_t seen_ = 0;
  bool ended_ = false;
};

}  // namespace orvy::media
