/*
 * Builds and runs the send path of each stream. A video packet is classed as new or resent by its
 * sequence number; a resend must pass its refusal time and the byte allowance, a new packet is
 * checked for belonging to a key frame. What passes goes to the pacer or, without one, straight to
 * `RecordSent`, which writes it and reports it to the estimator.
 */
#include "internal/bwe/stream_writers.h"

#include <algorithm>
#include <cctype>

#include "internal/bwe/estimator.h"
#include "internal/bwe/numeric.h"
#include "rtc/bytes.h"

namespace orvy::bwe {

namespace {

int64_t PacketSize(const rtc::RtpHeader& h, std::span<const uint8_t> payload) {
  return static_cast<int64_t>(payload.size() + h.MarshalSize() + h.padding_size);
}

bool IsVideo(std::string_view mime) {
  constexpr std::string_view kVideo = "video/";
  if (mime.size() < kVideo.size()) return false;
  for (size_t i = 0; i < kVideo.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(mime[i])) != kVideo[i]) return false;
  }
  return true;
}

}  // namespace

Result<size_t> RecordSent::Send(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                                const Attributes& attrs, bool resend) {
  // Read before the write, so time spent in the next writer does not make the packet look sent
  // later.
  LocalTime now = clock_();
  Result<size_t> r = next_->Write(header, payload, attrs);
  if (id_ == 0) return r;
  const std::vector<uint8_t>* ext = header.GetExtension(id_);
  if (ext == nullptr || ext->size() < 2) return r;
  if (auto est = est_.lock()) {
    est->onSent(rtc::LoadU16(ext->data()), now, PacketSize(header, payload), resend);
  }
  return r;
}

void ByteWindow::add(LocalTime at, int64_t size) {
  entries_.emplace_back(at, size);
  total_ += size;
}

void ByteWindow::trim(LocalTime now) {
  while (!entries_.empty() && now - entries_.front().first > kSpan) {
    total_ -= entries_.front().second;
    entries_.pop_front();
  }
}

Result<size_t> VideoWriter::Write(rtc::RtpHeader& header, std::span<const uint8_t> payload,
                                  const Attributes& attrs) {
  const int64_t size = PacketSize(header, payload);
  LocalTime now = est_->Now();
  const std::shared_ptr<Pacer>& pacer = est_->pacer_;
  Duration pacerDelay = pacer ? pacer->delay(now) : Duration::zero();
  int64_t target = est_->GetTargetBitrate();

  const uint32_t ssrc = header.ssrc;
  const uint16_t seq = header.sequence_number;
  bool resend = false;
  bool key = false;
  {
    std::lock_guard lk(mu_);
    auto high = highest_.find(ssrc);
    // The 16-bit difference read as signed survives wraparound: highest 65535 and seq 1 give -2, a
    // new packet; highest 2 and seq 65534 give 4, a resend.
    resend = high != highest_.end() && static_cast<int16_t>(static_cast<uint16_t>(high->second - seq)) >= 0;
    if (resend) {
      const uint64_t k = uint64_t{ssrc} * 65536 + seq;
      auto until = refusal_.find(k);
      bool refused = until != refusal_.end() && now < until->second;
      if (!refused) {
        window_.trim(now);
        // Bytes per second, times half a second, times one half: a target of 1000000 bit/s allows
        // 31250 bytes.
        int64_t allowance = Trunc64(static_cast<double>(target) * 0.125 * 0.5 * 0.5);
        refused = size + window_.total() > allowance;
      }
      // Reports the full size as if written; a refused packet neither prolongs its refusal nor
      // uses up allowance.
      if (refused) return static_cast<size_t>(size);
      if (refusal_.size() >= kRefusalSweep) {
        std::erase_if(refusal_, [&](const auto& e) { return e.second <= now; });
      }
      // The pacer's delay is added because this copy may still have to wait in the queue before it
      // leaves.
      refusal_[k] = now + pacerDelay + est_->repairWait() + kRepairExtra;
      window_.add(now, size);
    } else {
      highest_[ssrc] = seq;
      if (est_->keyframe_) {
        const uint8_t parity = est_->cfg_.KeyframeParity;
        auto ts = keyTimestamp_.find(ssrc);
        // A parity packet is key when it shares the timestamp of the last key packet on its SSRC;
        // before one is seen, the callback decides.
        if (ts != keyTimestamp_.end() && parity != 0 && header.payload_type == parity) {
          key = header.timestamp == ts->second;
        } else if (est_->keyframe_(header.payload_type, payload)) {
          key = true;
          keyTimestamp_[ssrc] = header.timestamp;
        }
      }
    }
  }
  if (pacer) {
    pacer->enqueue(rec_, header, payload, attrs, resend, key);
    return static_cast<size_t>(size);
  }
  return rec_->Send(header, payload, attrs, resend);
}

std::shared_ptr<RtpWriter> MakeStreamWriter(const std::shared_ptr<Estimator>& est,
                                            const StreamInfo& info, std::shared_ptr<RtpWriter> next) {
  uint8_t id = info.ExtensionId(kTransportWideUri);
  auto rec = std::make_shared<RecordSent>(est, est->clock(), std::move(next), id);
  if (id != 0 && IsVideo(info.mime_type)) return std::make_shared<VideoWriter>(est, std::move(rec));
  return std::make_shared<PlainWriter>(std::move(rec));
}

}  // namespace orvy::bwe
