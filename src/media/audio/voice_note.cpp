/*
 * Turns processed microphone frames into Opus packets and, at the end, into one WebM voice note.
 * Each accepted frame adds one packet and one level, so the two lists stay in step until finish
 * builds the file and the waveform from them. The wake-up calls use a lock of their own, so a
 * waiting task never holds up the capture.
 */
#include "media/audio/voice_note.h"

#include <algorithm>
#include <cmath>

namespace orvy::media {

Result<std::shared_ptr<NoteRecorder>> NoteRecorder::Make(size_t most_packets) {
  Result<std::shared_ptr<OpusEncoder>> enc = OpusEncoder::Make(OpusPreset::note, kBps);
  if (!enc.ok()) return enc.error();
  if ((*enc)->bps() != kBps) return Error("opus: the voice message's bitrate was refused");
  Result<int> ahead = (*enc)->lookahead();
  // The pre-skip is 16 bits wide: a failed look-ahead, or one outside 0 to 65535, falls back to
  // 312.
  const uint16_t pre_skip = ahead.ok() && *ahead >= 0 && *ahead <= 0xFFFF ? static_cast<uint16_t>(*ahead) : kPreSkip;
  return std::shared_ptr<NoteRecorder>(new NoteRecorder(std::move(*enc), pre_skip, most_packets));
}

void NoteRecorder::frame(std::span<const int16_t> samples, bool auto_gain) {
  std::lock_guard lock(mu_);
  if (finished_ || full_ || samples.size() != buf_.size()) return;
  std::copy(samples.begin(), samples.end(), buf_.begin());
  if (auto_gain) agc_.process(buf_);
  Result<std::span<const uint8_t>> packet = enc_->encode(buf_);
  if (!packet.ok()) return;
  packets_.emplace_back(packet->begin(), packet->end());
  double sum = 0;
  // RMS of the frame after the gain control: samples all at 16384 give 0.5.
  for (int16_t s : buf_) {
    const double x = s / 32768.0;
    sum += x * x;
  }
  const auto level = static_cast<float>(std::sqrt(sum / static_cast<double>(buf_.size())));
  levels_.push_back(level);
  peak_ = std::max(peak_, level);
  full_ = packets_.size() >= max_;
}

NoteRecorder::Tick NoteRecorder::tick() {
  std::lock_guard lock(mu_);
  // Only encoded frames count: 50 packets make 1000 ms.
  Tick t{static_cast<int64_t>(packets_.size()) * kFrameMs, peak_, full_};
  peak_ = 0;
  return t;
}

size_t NoteRecorder::packets() {
  std::lock_guard lock(mu_);
  return packets_.size();
}

Result<VoiceNote> NoteRecorder::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  if (packets_.empty()) return Error(kEmpty);
  VoiceNote note;
  ORVY_TRY(webm::Write(
      [&](std::span<const uint8_t> file) {
        note.data.assign(file.begin(), file.end());
        return Ok();
      },
      1, pre_skip_, kOpusRate, packets_));
  Result<int64_t> ms = webm::Length(1, pre_skip_, kOpusRate, packets_);
  if (!ms.ok()) return ms.error();
  note.duration_ms = *ms;
  std::vector<uint8_t> wave = webm::Waveform(levels_, kWaveformPoints);
  std::copy(wave.begin(), wave.end(), note.waveform.begin());
  return note;
}

void NoteRecorder::end() {
  {
    std::lock_guard lock(wait_mu_);
    ended_ = true;
  }
  woken_.notify_all();
}

void NoteRecorder::wake() {
  {
    std::lock_guard lock(wait_mu_);
    // Counted, so a wake before the wait is not lost; three missed wakes still return awaitWake
    // once.
    ++wakes_;
  }
  woken_.notify_all();
}

bool NoteRecorder::awaitWake() {
  std::unique_lock lock(wait_mu_);
  woken_.wait(lock, [&] { return ended_ || wakes_ > seen_; });
  seen_ = wakes_;
  return !ended_;
}

}  // namespace orvy::media
