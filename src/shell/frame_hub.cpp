/*
 * Frames are packed into byte records by Push, wait in one queue, and leave all together through
 * the first poll that finds them. ServeHTTP runs a poll through Take and streams what it got from
 * a RecordsSource, which owns the records, so sending needs no lock. Pushing threads and polls
 * share the queue and its byte count under mu_, and both must change together. Pushes and
 * cancellations wake waiting polls through arrive_.
 */
#include "shell/frame_hub.h"

#include <algorithm>
#include <cstring>

namespace orvy::shell {

namespace {

// The records as the answer's body, handed over one record per read.
class RecordsSource final : public platform::ByteSource {
 public:
  explicit RecordsSource(std::deque<std::string> records) : records_(std::move(records)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    // Finished records are dropped before reading on, so a return of 0 bytes means the end only
    // once none is left. With a 100-byte record and a 64-byte buffer, the reads give 64, then 36,
    // then the next record begins.
    while (!records_.empty() && offset_ == records_.front().size()) {
      records_.pop_front();
      offset_ = 0;
    }
    if (records_.empty()) return size_t{0};
    const std::string& r = records_.front();
    size_t n = std::min(size, r.size() - offset_);
    std::memcpy(buf, r.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::deque<std::string> records_;
  size_t offset_ = 0;
};

template <class T>
void PutLE(std::string& out, T v) {
  // Shifting the unsigned form gives the same bytes for negative values on every platform. The
  // lowest byte goes first: 0x0102 as 16 bits becomes 02 01.
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

}  // namespace

FrameHub::FrameHub(std::chrono::milliseconds longest_wait) : longest_wait_(longest_wait) {}

std::string FrameHub::Record(std::string_view id, std::string_view data, int64_t seq, int64_t at) {
  // The length fields cannot say more than these; a stream id is a user id and a frame is
  // far below 4 GiB, so cutting only guards the format.
  id = id.substr(0, UINT16_MAX);
  data = data.substr(0, UINT32_MAX);
  std::string r;
  // The fixed fields take 22 bytes: 2 for the id length, 8 for seq, 8 for at and 4 for the data
  // length.
  r.reserve(22 + id.size() + data.size());
  PutLE<uint16_t>(r, static_cast<uint16_t>(id.size()));
  r.append(id);
  PutLE<int64_t>(r, seq);
  PutLE<int64_t>(r, at);
  PutLE<uint32_t>(r, static_cast<uint32_t>(data.size()));
  r.append(data);
  return r;
}

void FrameHub::Push(std::string_view id, std::string_view data, int64_t seq, int64_t at) {
  std::string record = Record(id, data, seq, at);
  {
    std::lock_guard lock(mu_);
    size_ += record.size();
    queue_.push_back(std::move(record));
    // With 10 MiB queued, a 7 MiB record makes 17 MiB, so the older one goes and 7 MiB stay. A
    // single record of 20 MiB is kept, as the loop needs two.
    while (size_ > kMaxQueued && queue_.size() >= 2) {
      size_ -= queue_.front().size();
      queue_.pop_front();
    }
  }
  arrive_.notify_all();
}

size_t FrameHub::queued_bytes() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::deque<std::string> FrameHub::Take(const std::shared_ptr<platform::Cancellation>& gone) {
  // The deadline is fixed once, so waking up to find that another poll took the records does not
  // lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + longest_wait_;
  uint64_t watch = gone->OnCancel([this] {
    // Taking the lock first means a poll between its check and its wait cannot miss this.
    std::lock_guard lock(mu_);
    arrive_.notify_all();
  });
  std::deque<std::string> out;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        out.swap(queue_);
        size_ = 0;
        break;
      }
      if (gone->canceled()) break;
      // A record that arrives just as the time runs out is still taken: the loop goes round once
      // more if the queue is not empty.
      if (arrive_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty()) break;
    }
  }
  // The callback holds this, so it is removed before returning, and with mu_ released because the
  // callback locks it.
  gone->Forget(watch);
  return out;
}

void FrameHub::ServeHTTP(const platform::HttpRequest& request, platform::Responder& responder) {
  std::deque<std::string> records = Take(request.gone);
  platform::HttpResponse resp;
  resp.headers.Set("Cache-Control", "no-store");
  if (records.empty()) {
    resp.status = 204;
  } else {
    resp.headers.Set("Content-Type", "application/octet-stream");
    resp.stream = std::make_shared<RecordsSource>(std::move(records));
  }
  responder.Finish(std::move(resp));
}

}  // namespace orvy::shell
