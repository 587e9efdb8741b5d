// A Video4Linux2 device that answers as a test scripts it: which nodes exist and what they
// can do, which calls fail with which errno, and the pictures (or failures) the stream
// gives, one per poll.
#pragma once

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/v4l2_camera.h"

namespace orvy::platform::testing {

// The defaults describe a working camera; an errno field of 0 lets its call succeed.
struct FakeNode {
  std::string path = "/dev/video0";
  int open_errno = 0;
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<uint32_t> formats = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};
  // What S_FMT settles on; 0 keeps what was asked.
  uint32_t answer_width = 0;
  uint32_t answer_height = 0;
  uint32_t answer_stride_pad = 0;  // YUYV bytes per row beyond width × 2
  int s_fmt_errno = 0;
  // Replaces whatever count the camera asks for, so a test can grant fewer buffers.
  uint32_t reqbufs_answer = 4;
  int reqbufs_errno = 0;
  int streamon_errno = 0;
};

// One thing the stream does at a poll.
struct FakeEvent {
  // Poll consumes poll_error and eintr itself; picture and dqbuf_error wait for the following
  // DQBUF. Only dqbuf_error uses err.
  enum Kind { picture, dqbuf_error, poll_error, eintr } kind = picture;
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> bytesused;  // else bytes.size()
  std::optional<uint32_t> index;      // else the oldest queued buffer
  int err = 0;
};

// The mutex lets a test push events and read the counters while the camera runs on another thread.
// The nodes list is read by Nodes() without it, so fill the list before the camera starts.
class FakeV4L2 final : public V4L2Kernel {
 public:
  static constexpr uint32_t kBufferBytes = 1280 * 720 * 2;

  std::vector<FakeNode> nodes;

  void Push(FakeEvent e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }

  // What the camera asked of the device.
  struct Seen {
    uint32_t pixelformat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int opened = 0;
    int closed = 0;
    int mapped = 0;
    int unmapped = 0;
    bool streamoff = false;
    int released_buffers = 0;  // REQBUFS with count 0
  };
  Seen seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // True once the last event is taken, which may be before the camera has finished with it.
  bool Drained() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.empty();
  }

  std::vector<std::string> Nodes() override {
    std::vector<std::string> out;
    for (const FakeNode& n : nodes) out.push_back(n.path);
    return out;
  }

  int Open(const std::string& path, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].path != path) continue;
      if (nodes[i].open_errno != 0) return Fail(nodes[i].open_errno);
      // Descriptors are made-up numbers from 1000 up and must never reach a real system call; Poll
      // leaves the first one out for that reason.
      int fd = next_fd_++;
      open_[fd] = i;
      ++seen_.opened;
      return fd;
    }
    return Fail(ENOENT);
  }

  int Close(int fd) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A second close of the same descriptor fails and isn't counted, so opened and closed can be
    // compared.
    if (open_.erase(fd) == 0) return Fail(EBADF);
    ++seen_.closed;
    return 0;
  }

  int Ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(fd);
    if (it == open_.end()) return Fail(EBADF);
    const FakeNode& node = nodes[it->second];
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = node.caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL ends the enumeration: with two formats, index 2 fails.
        if (desc->index >= node.formats.size()) return Fail(EINVAL);
        desc->pixelformat = node.formats[desc->index];
        return 0;
      }
      case VIDIOC_S_FMT: {
        if (node.s_fmt_errno != 0) return Fail(node.s_fmt_errno);
        auto* fmt = static_cast<v4l2_format*>(arg);
        // The request is recorded before the scripted answer overwrites the same structure.
        seen_.pixelformat = fmt->fmt.pix.pixelformat;
        seen_.width = fmt->fmt.pix.width;
        seen_.height = fmt->fmt.pix.height;
        if (node.answer_width != 0) fmt->fmt.pix.width = node.answer_width;
        if (node.answer_height != 0) fmt->fmt.pix.height = node.answer_height;
        bool yuyv = fmt->fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV;
        // A YUYV pixel takes 2 bytes, so width 640 with a pad of 16 gives 1296 bytes per row.
        // Other formats report 0.
        fmt->fmt.pix.bytesperline = yuyv ? fmt->fmt.pix.width * 2 + node.answer_stride_pad : 0;
        fmt->fmt.pix.sizeimage = kBufferBytes;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        // Count 0 releases the buffers, and is handled before reqbufs_errno so that a release
        // works on a failing node too. Pointers from Mmap dangle after this.
        if (req->count == 0) {
          ++seen_.released_buffers;
          buffers_.clear();
          queued_.clear();
          return 0;
        }
        if (node.reqbufs_errno != 0) return Fail(node.reqbufs_errno);
        req->count = node.reqbufs_answer;
        buffers_.assign(req->count, std::vector<uint8_t>(kBufferBytes));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= buffers_.size()) return Fail(EINVAL);
        buf->length = kBufferBytes;
        // Mmap divides by the same size to find the buffer: index 2 gives offset 3686400, which
        // maps back to 2.
        buf->m.offset = buf->index * kBufferBytes;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= buffers_.size()) return Fail(EINVAL);
        queued_.push_back(buf->index);
        return 0;
      }
      case VIDIOC_STREAMON:
        if (node.streamon_errno != 0) return Fail(node.streamon_errno);
        streaming_ = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming_ = false;
        seen_.streamoff = true;
        return 0;
      case VIDIOC_DQBUF:
        return Dequeue(static_cast<v4l2_buffer*>(arg));
      default:
        return Fail(ENOTTY);
    }
  }

  void* Mmap(size_t length, int, off_t offset) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t index = static_cast<size_t>(offset) / kBufferBytes;
    if (index >= buffers_.size() || length > kBufferBytes) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    ++seen_.mapped;
    return buffers_[index].data();
  }

  int Munmap(void*, size_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++seen_.unmapped;
    return 0;
  }

  // The camera's node is ready when an event waits; the other descriptors (the camera's
  // wake-up) are polled for real, in short slices.
  int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    // The lock is dropped between slices so that Push can get in. The limit is tested after each 2
    // ms slice: a timeout of 5 ends after the fourth, and a negative one waits until something
    // happens.
    for (int waited = 0;; waited += 2) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!events_.empty() && streaming_) {
          FakeEvent& e = events_.front();
          if (e.kind == FakeEvent::eintr) {
            events_.pop_front();
            return Fail(EINTR);
          }
          fds[0].revents = e.kind == FakeEvent::poll_error ? POLLERR : POLLIN;
          if (e.kind == FakeEvent::poll_error) events_.pop_front();
          // While an event is waiting the other descriptors are reported as idle, even if the
          // wake-up is ready.
          for (nfds_t i = 1; i < count; ++i) fds[i].revents = 0;
          return 1;
        }
      }
      fds[0].revents = 0;
      int n = ::poll(fds + 1, count - 1, 2);
      if (n != 0) return n;
      if (timeout_ms >= 0 && waited >= timeout_ms) return 0;
    }
  }

 private:
  int Fail(int err) {
    errno = err;
    return -1;
  }

  // Runs with mu_ already held by Ioctl; locking it again here would deadlock.
  int Dequeue(v4l2_buffer* buf) {
    if (events_.empty()) return Fail(EAGAIN);
    FakeEvent e = std::move(events_.front());
    events_.pop_front();
    if (e.kind == FakeEvent::dqbuf_error) return Fail(e.err);
    // The event is already taken at this point, so a picture that finds no queued buffer is
    // dropped.
    if (queued_.empty()) return Fail(EAGAIN);
    uint32_t index = queued_.front();
    queued_.pop_front();
    // The copy is capped at the buffer size, but bytesused isn't, so a test can report more bytes
    // than a buffer holds.
    std::memcpy(buffers_[index].data(), e.bytes.data(), std::min<size_t>(e.bytes.size(), kBufferBytes));
    buf->index = e.index.value_or(index);
    buf->bytesused = e.bytesused.value_or(static_cast<uint32_t>(e.bytes.size()));
    buf->flags = 0;
    // If buffer 0 was filled but the event reports index 9, the camera sees 9 and buffer 0 goes
    // back to the end of the queue.
    if (buf->index != index) queued_.push_back(index);  // the device keeps its own buffer
    return 0;
  }

  std::mutex mu_;
  std::map<int, size_t> open_;
  int next_fd_ = 1000;
  std::vector<std::vector<uint8_t>> buffers_;
  std::deque<uint32_t> queued_;
  std::deque<FakeEvent> events_;
  bool streaming_ = false;
  Seen seen_;
};

}  // namespace orvy::platform::testing
