/*
 * Takes received packets through parity repair, assembly, depacketizing and optional opening;
 * handOn is the last gate before on_au, for received and locally fed units alike. The steps are
 * joined by wait_key_: a loss sets it, handOn drops units until one holds an IDR, and the
 * assembler is told its value before each push or expiry. The public methods take mu_ and the
 * private helpers run with it held, so a helper must not call lock() itself.
 */
#include "media/video/share_viewer.h"

#include <algorithm>
#include <cassert>

#include "internal/h264/access_unit.h"
#include "media/base/h264_payload.h"
#include "rtc/h264_depacketizer.h"

namespace orvy::media {

namespace {

constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kSps = 7;

// Marks the thread that runs the callbacks, for the re-entry check.
class Inside {
 public:
  // Construct it after the Lock: locals are destroyed in reverse, so holder_ is cleared while mu_
  // is still held. The other way round, it could wipe the id of the next thread to enter.
  explicit Inside(std::atomic<std::thread::id>& holder) : holder_(holder) { holder_ = std::this_thread::get_id(); }
  ~Inside() { holder_ = std::thread::id(); }

 private:
  std::atomic<std::thread::id>& holder_;
};

}  // namespace

ShareViewer::ShareViewer(Clock now, ViewerCallbacks callbacks) : now_(std::move(now)), cb_(std::move(callbacks)) {}

// holder_ is read before mu_ is taken, while another thread may be writing it, hence the atomic.
// Another thread's id there just means waiting for the mutex.
ShareViewer::Lock ShareViewer::lock() {
  // A callback that calls back into its own viewer would deadlock here.
  assert(holder_.load() != std::this_thread::get_id());
  return Lock(mu_);
}

void ShareViewer::pushRTP(const rtc::RtpPacket& packet) {
  Lock held = lock();
  if (closed_) return;
  Inside inside(holder_);
  TimePoint now = now_();
  std::vector<fec::Packet> rebuilt;
  rtc::RtpPacket into = packet;
  if (dec_) {
    if (packet.header.payload_type == parity_) {
      fec::Decoder::ParityResult r = dec_->Parity(packet.header.sequence_number, fec::SharedBytes(packet.payload));
      if (!r.ok) return;  // not parity of a consistent group: dropped
      rebuilt = std::move(r.rebuilt);
      // The emptied packet still goes to the assembler below, so that the parity packet's sequence
      // number does not look like a gap.
      into.payload.clear();  // its slot counts as held
    } else if (!packet.payload.empty()) {
      fec::Packet media{packet.header.sequence_number, packet.header.timestamp, packet.header.marker,
                        packet.header.payload_type, fec::SharedBytes(packet.payload)};
      rebuilt = dec_->Media(media);
    }
  }
  uint16_t seq = packet.header.sequence_number;
  // A duplicate or late packet is not newer than newest_, so it does not announce a key frame
  // again. The payload must be examined here, before `into` is moved into the assembler.
  if (!newest_ || rtc::SequenceNewer(seq, *newest_)) {
    newest_ = seq;
    if (cb_.on_key_packet && (carriesNAL(into.payload, kNalIdr) || carriesNAL(into.payload, kSps))) cb_.on_key_packet();
  }
  asm_.setWantKey(wait_key_);
  deliver(asm_.push(std::move(into), now), now);
  for (const fec::Packet& r : rebuilt) {
    stats_.rebuilt++;
    rtc::RtpPacket p;
    p.header.marker = r.marker;
    p.header.payload_type = r.payload_type;
    p.header.sequence_number = r.seq;
    p.header.timestamp = r.timestamp;
    p.header.ssrc = packet.header.ssrc;
    p.payload.assign(r.payload.span().begin(), r.payload.span().end());
    // Set again for each packet, since the deliver() before it may have started or ended the wait
    // for a key frame.
    asm_.setWantKey(wait_key_);
    deliver(asm_.push(std::move(p), now), now);
  }
}

void ShareViewer::expire() {
  Lock held = lock();
  if (closed_) return;
  Inside inside(holder_);
  TimePoint now = now_();
  asm_.setWantKey(wait_key_);
  deliver(asm_.expire(now), now);
}

void ShareViewer::loss() {
  if (cb_.on_loss) cb_.on_loss();
}

// Does nothing when already waiting, so several losses in a row count as one freeze timed from the
// first. Losses before the first key frame count no freeze either.
void ShareViewer::freeze(TimePoint now) {
  if (wait_key_) return;
  wait_key_ = true;
  frozen_at_ = now;
  stats_.freezes++;
}

void ShareViewer::deliver(Assembled out, TimePoint now) {
  // The flags are handled before the frames, so frames that come with a skip or a give-up already
  // meet the closed gate in handOn. A skip freezes without calling on_loss; an overdue key frame
  // calls on_loss without counting a loss.
  if (out.flags & (Assembled::kSkipped | Assembled::kGaveUp)) {
    stats_.lost++;
    freeze(now);
  }
  if (out.flags & (Assembled::kGaveUp | Assembled::kKeyOverdue)) loss();
  std::vector<std::span<const uint8_t>> payloads;
  std::vector<uint8_t> unit;
  for (const std::vector<rtc::RtpPacket>& frame : out.frames) {
    payloads.clear();
    unit.clear();
    for (const rtc::RtpPacket& p : frame) payloads.emplace_back(p.payload);
    bool present = rtc::DepacketizeH264(payloads, unit).ok();
    if (present && cb_.open) {
      Result<std::vector<uint8_t>> opened = cb_.open(unit);
      if (opened.ok()) {
        unit = std::move(opened).value();
      } else {
        loss();
        present = false;
      }
    }
    if (!present) {
      stats_.lost++;
      freeze(now);
      // Later frames of the batch are still tried: a key frame among them ends the freeze at once.
      continue;
    }
    handOn(unit, now);
  }
}

void ShareViewer::handOn(std::span<const uint8_t> access_unit, TimePoint now) {
  bool key = h264::HasIDR(access_unit);
  if (wait_key_) {
    if (!key) return;
    wait_key_ = false;
    // frozen_at_ is unset when the wait came from the start or from un-pausing, and then no time
    // is added. A freeze at 10.0 s ended by a key frame at 10.4 s adds 400 ms.
    if (frozen_at_) {
      stats_.frozen += now - *frozen_at_;
      frozen_at_.reset();
    }
  }
  h264::RewrittenUnit rewritten;
  if (key) {
    rewritten = h264::RewriteAccessUnit(access_unit, std::nullopt);
    if (rewritten.found) {
      stats_.width = rewritten.facts.width;
      stats_.height = rewritten.facts.height;
      meter_.SetSize(rewritten.facts.width, rewritten.facts.height);
    }
    stats_.keyframes++;
  }
  // The span points into `rewritten` or the caller's buffer, so on_au must copy whatever it wants
  // to keep.
  std::span<const uint8_t> unit = key ? rewritten.bytes() : access_unit;
  stats_.frames++;
  stats_.bytes += int64_t(unit.size());
  meter_.Add(now, int64_t(unit.size()), true, key);
  cb_.on_au(unit, key);
}

ShareViewer::KeyState ShareViewer::keyState() {
  Lock held = lock();
  return {wait_key_, closed_};
}

void ShareViewer::restart() {
  Lock held = lock();
  freeze(now_());
}

void ShareViewer::setPatience(Duration rtt) {
  Lock held = lock();
  // A round trip of 100 ms gives 450 ms; one of 600 ms gives 950 ms, cut to 800 ms.
  asm_.setPatience(std::clamp(rtt + kPatienceFloor, kPatienceFloor, kPatienceCeiling));
}

Duration ShareViewer::patienceNow() {
  Lock held = lock();
  return asm_.patience();
}

void ShareViewer::setParity(uint8_t payload_type) {
  Lock held = lock();
  if (payload_type == 0 || payload_type == parity_) return;
  parity_ = payload_type;
  // This destroys the old decoder while the assembler's callback still points to it; holding mu_
  // until the callback is replaced below keeps it from being called in between.
  dec_ = std::make_unique<fec::Decoder>();
  fec::Decoder* dec = dec_.get();
  // Called only by the assembler, under mu_, while dec_ is this decoder.
  asm_.setParity([dec](uint16_t seq) { return dec->Kind(seq) == fec::Slot::parity; });
}

bool ShareViewer::setPaused(bool paused) {
  Lock held = lock();
  if (paused == paused_) return false;
  paused_ = paused;
  // Set directly and not through freeze(), which would count a freeze and start its clock.
  if (!paused) wait_key_ = true;
  return true;
}

void ShareViewer::feedLocal(std::span<const uint8_t> access_unit) {
  Lock held = lock();
  if (closed_ || paused_) return;
  Inside inside(holder_);
  handOn(access_unit, now_());
}

ViewerStats ShareViewer::watched() {
  Lock held = lock();
  TimePoint now = now_();
  ViewerStats s = stats_;
  // The running freeze is added to the copy only. Adding it to stats_ would count the same time
  // again at the next call and when the key frame comes.
  if (frozen_at_) s.frozen += now - *frozen_at_;
  s.window = meter_.Measured(now);
  return s;
}

// Waits on mu_ for a callback in progress; once it returns, no further callback starts, because
// the methods that lead to one check closed_ under the lock.
void ShareViewer::close() {
  Lock held = lock();
  closed_ = true;
}

}  // namespace orvy::media
