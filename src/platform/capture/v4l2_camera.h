// The camera on Video4Linux2: finds the first capture device, asks it for 1280 × 720 in
// MJPEG or YUYV, and hands each picture to a callback from a thread of its own while the
// picture's buffer is still the driver's (it is queued again when the callback returns).
//
// The kernel is reached only through `V4L2Kernel`, so that tests can play a device that
// answers as they script it (no machine in CI has a camera).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace orvy::platform {

// The system calls the camera makes. Each fails as the system call does: -1 (or
// MAP_FAILED) with errno set.
class V4L2Kernel {
 public:
  virtual ~V4L2Kernel() = default;
  // The device nodes to look at, "/dev/video0", "/dev/video1"… in the order of their numbers.
  virtual std::vector<std::string> Nodes() = 0;
  virtual int Open(const std::string& path, int flags) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* Mmap(size_t length, int fd, off_t offset) = 0;
  virtual int Munmap(void* addr, size_t length) = 0;
  virtual int Poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
  virtual int Close(int fd) = 0;
};

std::shared_ptr<V4L2Kernel> SystemV4L2();

enum class CameraFormat { mjpeg, yuyv };

// One picture, valid during the callback only.
struct CameraPicture {
  CameraFormat format = CameraFormat::yuyv;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // YUYV: bytes per row; MJPEG: 0
  std::span<const uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
};

// The first device node that captures video (metadata and output nodes are passed over),
// or empty.
std::string FindCamera(V4L2Kernel& kernel);

// 1 when the camera may be opened, 0 when the system refuses it (EACCES, EPERM); a machine
// without a camera is not a refusal.
int CameraAccess(V4L2Kernel& kernel);

class V4L2Camera {
 public:
  struct Callbacks {
    std::function<void(const CameraPicture&)> picture;
    // The camera stopped delivering (unplugged, the driver's error): the system's text.
    // At most once; no picture follows.
    std::function<void(const std::string&)> failed;
  };

  // What a start gives: a running camera, or the status and text the capture bridge takes
  // (-1 no camera or it cannot be opened, -3 busy, -4 it cannot be read).
  struct Started {
    std::unique_ptr<V4L2Camera> camera;
    int status = 0;
    std::string error;
  };

  static constexpr int32_t kWidth = 1280;
  static constexpr int32_t kHeight = 720;
  static constexpr uint32_t kBuffers = 4;

  static Started Start(std::shared_ptr<V4L2Kernel> kernel, Callbacks callbacks);
  ~V4L2Camera();
  V4L2Camera(const V4L2Camera&) = delete;
  V4L2Camera& operator=(const V4L2Camera&) = delete;

  // The size and format the driver settled on.
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  CameraFormat format() const { return format_; }

  // Stops the stream and waits for the delivery thread; no callback runs once it returns.
  // Idempotent; never called from a callback.
  void Stop();

 private:
  struct Buffer {
    void* data = nullptr;
    size_t length = 0;
  };

  V4L2Camera(std::shared_ptr<V4L2Kernel> kernel, int fd, Callbacks callbacks);
  // Sets the format, maps the buffers and starts the stream; the bridge's status on failure.
  int Prepare(std::string* error);
  void Run();
  // False when the stream has ended (the failure reported).
  bool TakePicture();
  void Fail(int err);
  void Release();

  const std::shared_ptr<V4L2Kernel> kernel_;
  const Callbacks callbacks_;
  int fd_ = -1;
  int wake_ = -1;  // an eventfd that ends the delivery thread's poll
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;
  uint32_t image_bytes_ = 0;
  CameraFormat format_ = CameraFormat::yuyv;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orvy::platform
