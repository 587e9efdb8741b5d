/*
 * Hands bytes from writer to reader without a buffer: Write publishes a view of the caller's bytes
 * in pending_ and sleeps until Read has drained it or CloseRead is called. Readers and writers
 * wait on the same condition variable, hence notify_all.
 */
#include "core/pipe.h"

#include <cstring>

namespace orvy::core {

namespace {

Error ClosedPipe() { return Error("read/write on closed pipe"); }

}  // namespace

Status Pipe::Write(std::string_view bytes) {
  // Held for the whole call, so a second writer cannot replace pending_ while the first still
  // waits.
  std::lock_guard serial(write_mu_);
  std::unique_lock lock(mu_);
  if (read_err_) return *read_err_;
  if (write_closed_) return ClosedPipe();
  if (bytes.empty()) return Ok();
  pending_ = bytes;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || read_err_; });
  // Bytes left over mean the read side closed. The view is dropped because the caller's memory may
  // go away after the return.
  if (!pending_.empty()) {
    pending_ = {};
    return *read_err_;
  }
  return Ok();
}

Result<size_t> Pipe::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_err_; });
  if (read_err_) return ClosedPipe();
  if (!pending_.empty()) {
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.remove_prefix(n);
    // A 10-byte Write read through a 4-byte buffer gives 4, 4 and 2; only the last Read wakes the
    // writer.
    if (pending_.empty()) cv_.notify_all();
    return n;
  }
  if (write_err_) return *write_err_;
  return size_t(0);
}

void Pipe::CloseWrite(std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
  }
  cv_.notify_all();
}

void Pipe::CloseRead(Error err) {
  {
    std::lock_guard lock(mu_);
    if (read_err_) return;
    read_err_ = std::move(err);
  }
  cv_.notify_all();
}

}  // namespace orvy::core
