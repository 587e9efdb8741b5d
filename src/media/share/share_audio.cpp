/*
 * Collects captured samples under mu_ and passes each complete frame through encode, seal and
 * write on the caller's thread. Settings and readings share that lock, so a new bitrate or FEC
 * choice takes effect between pushes, not inside one.
 */
#include "media/share/share_audio.h"

namespace orvy::media {

Result<std::shared_ptr<ShareAudio>> ShareAudio::Make(WriteFn write, FrameCrypt& crypt, int64_t bps) {
  Result<std::shared_ptr<OpusEncoder>> enc = NewShareAudioEncoder(bps);
  if (!enc.ok()) return enc.error();
  return std::make_shared<ShareAudio>(std::move(write), crypt, std::move(*enc));
}

void ShareAudio::push(std::span<const int16_t> pcm) {
  std::lock_guard lock(mu_);
  pending_.insert(pending_.end(), pcm.begin(), pcm.end());
  size_t used = 0;
  // With 500 samples waiting, a push of 4000 makes 4500: two frames use 3840 and 660 stay. A
  // skipped frame still advances used, so it is not tried again.
  for (; pending_.size() - used >= kFrameSamples; used += kFrameSamples) {
    Result<std::span<const uint8_t>> packet = enc_->encode(std::span(pending_).subspan(used, kFrameSamples));
    if (!packet.ok()) continue;  // that frame is lost; the next one goes on
    std::vector<uint8_t> sealed = crypt_.Seal(FrameCodec::whole, *packet);
    if (sealed.empty()) continue;  // no frame keys yet
    (void)write_(sealed, std::chrono::milliseconds(20));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void ShareAudio::setBitrate(int64_t bps) {
  std::lock_guard lock(mu_);
  enc_->setBitrate(bps);
}

void ShareAudio::setFEC(bool on) {
  std::lock_guard lock(mu_);
  if (on != enc_->fec()) enc_->setFEC(on);
}

int64_t ShareAudio::bitrate() {
  std::lock_guard lock(mu_);
  return enc_->bps();
}

bool ShareAudio::fec() {
  std::lock_guard lock(mu_);
  return enc_->fec();
}

size_t ShareAudio::pending() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace orvy::media
