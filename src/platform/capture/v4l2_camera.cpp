/*
 * Finds a Video4Linux2 capture node and streams its pictures through driver buffers mapped into
 * this process. Start probes the nodes, opens the chosen one again and runs Prepare on the
 * caller's thread; the delivery thread starts only after that succeeds. Run then waits on the
 * device and an eventfd together, and TakePicture lends each filled buffer to the callback before
 * queuing it again. Stop sets stopping_, wakes the wait and joins the thread before Release unmaps
 * and closes, so the thread never loses a buffer or descriptor it is using.
 */
#include "platform/capture/v4l2_camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace orvy::platform {
namespace {

class SystemKernel final : public V4L2Kernel {
 public:
  // Sorted by number, not by text, so that "/dev/video2" comes before "/dev/video10".
  std::vector<std::string> Nodes() override {
    std::vector<std::pair<long, std::string>> found;
    DIR* dir = opendir("/dev");
    if (dir == nullptr) return {};
    while (dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      // The bare name "video" has to go here: all_of is true for an empty range, and stol would
      // throw on the empty string.
      if (!name.starts_with("video") || name.size() == 5) continue;
      std::string_view digits = name.substr(5);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      // Nine digits make at most 999999999, which fits even a 32-bit long, so stol cannot throw.
      if (digits.size() > 9) continue;
      found.emplace_back(std::stol(std::string(digits)), "/dev/" + std::string(name));
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& f : found) nodes.push_back(std::move(f.second));
    return nodes;
  }
  int Open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
  int Ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* Mmap(size_t length, int fd, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int Munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
  int Poll(pollfd* fds, nfds_t count, int timeout_ms) override { return ::poll(fds, count, timeout_ms); }
  int Close(int fd) override { return ::close(fd); }
};

// A signal arriving mid-call is no answer from the driver: ask again.
int Ask(V4L2Kernel& kernel, int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = kernel.Ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// This strerror_r returns the text's address, which need not be buf, so the result is used and not
// the buffer.
std::string SystemText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// O_NONBLOCK lets VIDIOC_DQBUF answer EAGAIN instead of holding the delivery thread where the
// eventfd could not wake it.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

bool CapturesVideo(V4L2Kernel& kernel, int fd) {
  v4l2_capability cap{};
  if (Ask(kernel, fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
  // capabilities covers the whole device, device_caps this node alone. A camera's metadata node
  // would pass for a capture node by the first.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

struct Probe {
  std::string path;
  int refused = 0;  // the errno of the first node that could not be opened
};

// The lowest capture node. A node that cannot be opened is passed over, but the reason is
// kept: on a machine whose only camera refuses us, that is the answer to give.
Probe FindNode(V4L2Kernel& kernel) {
  Probe probe;
  for (const std::string& node : kernel.Nodes()) {
    int fd;
    do {
      fd = kernel.Open(node, kOpenFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Only the first refusal is kept: EACCES on video0 and then EBUSY on video1 gives EACCES. It
      // can be set even when a later node is found, so callers look at path first.
      if (probe.refused == 0) probe.refused = errno;
      continue;
    }
    bool capture = CapturesVideo(kernel, fd);
    kernel.Close(fd);
    if (capture) {
      probe.path = node;
      return probe;
    }
  }
  return probe;
}

}  // namespace

std::shared_ptr<V4L2Kernel> SystemV4L2() { return std::make_shared<SystemKernel>(); }

std::string FindCamera(V4L2Kernel& kernel) { return FindNode(kernel).path; }

int CameraAccess(V4L2Kernel& kernel) {
  Probe probe = FindNode(kernel);
  if (!probe.path.empty()) return 1;
  // Only a refusal for lack of permission gives 0; a busy camera (EBUSY) still counts as
  // accessible.
  return probe.refused == EACCES || probe.refused == EPERM ? 0 : 1;
}

V4L2Camera::Started V4L2Camera::Start(std::shared_ptr<V4L2Kernel> kernel, Callbacks callbacks) {
  Started out;
  Probe probe = FindNode(*kernel);
  if (probe.path.empty()) {
    out.status = probe.refused == EBUSY ? -3 : -1;
    out.error = probe.refused == EBUSY ? "camera is busy"
                : probe.refused != 0  ? SystemText(probe.refused)
                                      : "no camera found";
    return out;
  }
  int fd;
  do {
    // The probe closed its descriptor, so the node may have been taken or unplugged since; this
    // open needs its own error handling.
    fd = kernel->Open(probe.path, kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    out.status = err == EBUSY ? -3 : -1;
    out.error = err == EBUSY ? "camera is busy" : SystemText(err);
    return out;
  }
  // From here the camera object owns fd, and each early return closes it through the destructor.
  std::unique_ptr<V4L2Camera> camera(new V4L2Camera(std::move(kernel), fd, std::move(callbacks)));
  out.status = camera->Prepare(&out.error);
  if (out.status != 0) return out;  // the camera's destructor gives everything back
  // The thread keeps a plain pointer. Moving the unique_ptr leaves the object where it is, and the
  // destructor joins the thread before the object goes.
  camera->thread_ = std::thread([c = camera.get()] { c->Run(); });
  out.camera = std::move(camera);
  return out;
}

V4L2Camera::V4L2Camera(std::shared_ptr<V4L2Kernel> kernel, int fd, Callbacks callbacks)
    : kernel_(std::move(kernel)), callbacks_(std::move(callbacks)), fd_(fd) {}

V4L2Camera::~V4L2Camera() { Stop(); }

int V4L2Camera::Prepare(std::string* error) {
  // Turns an errno into the status and text to return; 0 stands for an answer we reject ourselves
  // and gives -4.
  auto refused = [&](int err) {
    if (err == EBUSY) {
      *error = "camera is busy";
      return -3;
    }
    *error = "could not read from the camera";
    return -4;
  };

  // MJPEG first: most USB cameras give 1280 × 720 uncompressed at a few pictures a second
  // only, for want of bandwidth.
  bool mjpeg = false, yuyv = false;
  // The driver ends the list by failing past its last format; the limit of 64 ends it for a driver
  // that never does.
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ask(*kernel_, fd_, VIDIOC_ENUM_FMT, &desc) != 0) break;
    mjpeg |= desc.pixelformat == V4L2_PIX_FMT_MJPEG;
    yuyv |= desc.pixelformat == V4L2_PIX_FMT_YUYV;
  }
  if (!mjpeg && !yuyv) return refused(0);

  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = kWidth;
  fmt.fmt.pix.height = kHeight;
  fmt.fmt.pix.pixelformat = mjpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  if (Ask(*kernel_, fd_, VIDIOC_S_FMT, &fmt) != 0) return refused(errno);
  // The driver's answer is what arrives, whatever was asked.
  const v4l2_pix_format& pix = fmt.fmt.pix;
  if (pix.pixelformat == V4L2_PIX_FMT_MJPEG) {
    format_ = CameraFormat::mjpeg;
  } else if (pix.pixelformat == V4L2_PIX_FMT_YUYV) {
    format_ = CameraFormat::yuyv;
  } else {
    return refused(0);
  }
  if (pix.width < 16 || pix.height < 16 || pix.width > 8192 || pix.height > 8192) return refused(0);
  width_ = static_cast<int32_t>(pix.width);
  height_ = static_cast<int32_t>(pix.height);
  if (format_ == CameraFormat::yuyv) {
    // YUYV takes 2 bytes a pixel, so 1280 pixels need 2560 bytes a row. A larger bytesperline
    // means padded rows and wins; 0 or anything smaller is raised to 2560. At 720 rows
    // image_bytes_ is then 1843200.
    uint32_t least = pix.width * 2;
    stride_ = static_cast<int32_t>(std::max(pix.bytesperline, least));
    image_bytes_ = static_cast<uint32_t>(stride_) * pix.height;
  }

  v4l2_requestbuffers req{};
  req.count = kBuffers;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  // The driver writes back the count it grants, which may differ from kBuffers, so the loop below
  // goes by req.count.
  if (Ask(*kernel_, fd_, VIDIOC_REQBUFS, &req) != 0) return refused(errno);
  if (req.count == 0) return refused(0);
  for (uint32_t i = 0; i < std::min(req.count, 32u); ++i) {
    v4l2_buffer buf{};
    buf.index = i;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (Ask(*kernel_, fd_, VIDIOC_QUERYBUF, &buf) != 0 || buf.length == 0) return refused(errno);
    void* data = kernel_->Mmap(buf.length, fd_, static_cast<off_t>(buf.m.offset));
    if (data == MAP_FAILED) return refused(errno);
    // Recorded before it is queued, so that Release unmaps it even if VIDIOC_QBUF fails.
    buffers_.push_back({data, buf.length});
    if (Ask(*kernel_, fd_, VIDIOC_QBUF, &buf) != 0) return refused(errno);
  }

  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return refused(errno);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Ask(*kernel_, fd_, VIDIOC_STREAMON, &type) != 0) return refused(errno);
  // Set only once the stream runs, as Release sends VIDIOC_STREAMOFF on the strength of it.
  streaming_ = true;
  return 0;
}

void V4L2Camera::Run() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // There is no timeout: a stop gets through only by the write to wake_.
    int n = kernel_->Poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      return;
    }
    // Checked before the device's own events, so that a stop is not reported as a failure.
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    // poll reports these without being asked and sets no errno for them, so ENODEV supplies the
    // text.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      Fail(ENODEV);
      return;
    }
    if ((fds[0].revents & POLLIN) && !TakePicture()) return;
  }
}

bool V4L2Camera::TakePicture() {
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  if (Ask(*kernel_, fd_, VIDIOC_DQBUF, &buf) != 0) {
    // Nothing was ready after all; true sends Run back to its poll.
    if (errno == EAGAIN) return true;
    Fail(errno);
    return false;
  }
  // A buffer the driver names wrongly is not ours to hand back.
  if (buf.index >= buffers_.size()) return true;
  const Buffer& b = buffers_[buf.index];
  // A bytesused beyond the mapping would let the callback read past its end.
  bool whole = buf.bytesused > 0 && buf.bytesused <= b.length && !(buf.flags & V4L2_BUF_FLAG_ERROR);
  // A short YUYV picture lacks rows. MJPEG has no fixed size to hold it to.
  if (format_ == CameraFormat::yuyv) whole = whole && buf.bytesused >= image_bytes_;
  if (whole && callbacks_.picture) {
    CameraPicture picture;
    picture.format = format_;
    picture.width = width_;
    picture.height = height_;
    picture.stride = format_ == CameraFormat::yuyv ? stride_ : 0;
    // This points straight into the mapping, without a copy; the driver may overwrite it once the
    // buffer is queued below.
    picture.bytes = {static_cast<const uint8_t*>(b.data), buf.bytesused};
    picture.at = std::chrono::steady_clock::now();
    callbacks_.picture(picture);
  }
  // Dropped pictures are queued again too, or the driver would run out of buffers to fill.
  if (Ask(*kernel_, fd_, VIDIOC_QBUF, &buf) != 0) {
    Fail(errno);
    return false;
  }
  return true;
}

// Runs on the delivery thread, and Run returns after each call, which is why failed is called at
// most once.
void V4L2Camera::Fail(int err) {
  if (stopping_.load()) return;
  if (callbacks_.failed) callbacks_.failed(SystemText(err));
}

void V4L2Camera::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }
  // After a failed Prepare there is no thread to join, but Release still has to run.
  if (thread_.joinable()) thread_.join();
  Release();
}

// Also cleans up after a Prepare that stopped halfway, so each step checks what was really set up.
// The order matters: the stream stops first, and the buffers are unmapped before VIDIOC_REQBUFS
// with count 0 asks the driver to free them.
void V4L2Camera::Release() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Ask(*kernel_, fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  for (const Buffer& b : buffers_) kernel_->Munmap(b.data, b.length);
  if (!buffers_.empty()) {
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Ask(*kernel_, fd_, VIDIOC_REQBUFS, &req);
    buffers_.clear();
  }
  if (fd_ >= 0) kernel_->Close(fd_);
  fd_ = -1;
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

}  // namespace orvy::platform
