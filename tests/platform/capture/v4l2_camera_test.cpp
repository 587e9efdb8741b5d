/*
 * Runs V4L2Camera against a scripted fake kernel, FakeV4L2, so no test needs a real device. A test
 * fills kernel->nodes, starts the camera with callbacks from a Received, pushes FakeEvents that
 * the camera reads as driver answers, and waits for what comes out. Callbacks may arrive on
 * another thread, so waiting goes through the Received's mutex and condition variable, and the
 * plain reads of its vectors come after Stop. Two tables drive the format and refusal cases, and
 * the kernel's counters from seen() show whether files, mappings and buffers were given back.
 */
#include "platform/capture/v4l2_camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/capture/fake_v4l2.h"

namespace orvy::platform {
namespace {

using testing::FakeEvent;
using testing::FakeNode;
using testing::FakeV4L2;
using namespace std::chrono_literals;

// What reached the camera's callbacks, waited on by the test.
struct Received {
  // Guards the three vectors while the camera runs. The tests read them without it only once Stop
  // has returned, or where no camera was started.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CameraPicture> pictures;  // bytes copied into `bytes`
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::string> failures;

  // Both lambdas hold this, so the Received must outlive the camera. The tests declare it before
  // the started result, which makes it the later of the two to be destroyed.
  V4L2Camera::Callbacks Callbacks() {
    return {[this](const CameraPicture& p) {
              std::lock_guard<std::mutex> lock(mu);
              pictures.push_back(p);
              bytes.emplace_back(p.bytes.begin(), p.bytes.end());
              // The view is emptied once its bytes are copied, so that no test can read through it
              // into memory the camera may have reused by then.
              pictures.back().bytes = {};
              cv.notify_all();
            },
            [this](const std::string& text) {
              std::lock_guard<std::mutex> lock(mu);
              failures.push_back(text);
              cv.notify_all();
            }};
  }
  // Waits for at least n pictures in total since the start, not n new ones. False means ten
  // seconds went by first; more than n may be there on return.
  bool WaitPictures(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pictures.size() >= n; });
  }
  bool WaitFailure() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !failures.empty(); });
  }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

FakeEvent Picture(std::vector<uint8_t> bytes) {
  FakeEvent e;
  e.bytes = std::move(bytes);
  return e;
}
// Overrides what the fake driver reports about the buffer, apart from the bytes it holds. This is
// how a test makes the reported size or index disagree with the data; an empty optional sets no
// override.
FakeEvent Picture(std::vector<uint8_t> bytes, std::optional<uint32_t> used, std::optional<uint32_t> index) {
  FakeEvent e = Picture(std::move(bytes));
  e.bytesused = used;
  e.index = index;
  return e;
}
FakeEvent Event(FakeEvent::Kind kind, int err = 0) {
  FakeEvent e;
  e.kind = kind;
  e.err = err;
  return e;
}

// One row of the format table. The members down to stride_pad set up the fake driver; format and
// those after it are what the camera must then report. An answer size of 0 goes with the requested
// 1280x720 coming back.
struct FormatCase {
  const char* name;
  std::vector<uint32_t> offered;
  uint32_t answer_width, answer_height;
  uint32_t stride_pad;
  CameraFormat format;
  int32_t width, height, stride;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class CameraFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CameraFormats, TheDriversAnswerSizesThePictures) {
  const FormatCase& c = GetParam();
  auto kernel = std::make_shared<FakeV4L2>();
  FakeNode node;
  node.formats = c.offered;
  node.answer_width = c.answer_width;
  node.answer_height = c.answer_height;
  node.answer_stride_pad = c.stride_pad;
  kernel->nodes = {node};
  Received got;
  auto started = V4L2Camera::Start(kernel, got.Callbacks());
  ASSERT_EQ(started.status, 0) << started.error;
  // The request is the same in every row, whatever the driver answers; only the camera's own width
  // and height below follow the answer.
  EXPECT_EQ(kernel->seen().width, 1280u);
  EXPECT_EQ(kernel->seen().height, 720u);
  EXPECT_EQ(started.camera->format(), c.format);
  EXPECT_EQ(started.camera->width(), c.width);
  EXPECT_EQ(started.camera->height(), c.height);

  // A yuyv picture must fill stride times height, padding included: the PaddedRows case needs 1344
  // * 480 = 645120 bytes. Compressed mjpeg has no such fixed size, so 5000 is an arbitrary length
  // that must come through unchanged.
  size_t size = c.format == CameraFormat::yuyv ? size_t(c.stride) * c.height : 5000;
  kernel->Push(Picture(Bytes(size, 7)));
  ASSERT_TRUE(got.WaitPictures(1));
  started.camera->Stop();
  EXPECT_EQ(got.pictures[0].format, c.format);
  EXPECT_EQ(got.pictures[0].width, c.width);
  EXPECT_EQ(got.pictures[0].height, c.height);
  EXPECT_EQ(got.pictures[0].stride, c.stride);
  EXPECT_EQ(got.bytes[0], Bytes(size, 7));
}

// The first row offers YUYV ahead of MJPEG and still expects mjpeg, so the order of the offer does
// not decide. A yuyv row takes two bytes a pixel: 640 pixels give 1280, and a pad of 64 makes
// 1344. For mjpeg the stride is 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraFormats,
    ::testing::Values(
        FormatCase{"MjpegFirst", {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}, 0, 0, 0, CameraFormat::mjpeg, 1280, 720, 0},
        FormatCase{"YuyvOnly", {V4L2_PIX_FMT_YUYV}, 0, 0, 0, CameraFormat::yuyv, 1280, 720, 2560},
        FormatCase{"SmallerAnswer", {V4L2_PIX_FMT_YUYV}, 640, 480, 0, CameraFormat::yuyv, 640, 480, 1280},
        FormatCase{"PaddedRows", {V4L2_PIX_FMT_YUYV}, 640, 480, 64, CameraFormat::yuyv, 640, 480, 1344}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  FakeNode node;
  int status;
  const char* text;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CameraRefusals : public ::testing::TestWithParam<RefusalCase> {};

// The counters are compared with each other and not with fixed numbers, because the rows fail at
// different depths: some before a file is open, some after buffers were asked for.
TEST_P(CameraRefusals, AFailedStartSaysWhyAndGivesEverythingBack) {
  const RefusalCase& c = GetParam();
  auto kernel = std::make_shared<FakeV4L2>();
  kernel->nodes = {c.node};
  Received got;
  auto started = V4L2Camera::Start(kernel, got.Callbacks());
  EXPECT_EQ(started.status, c.status);
  EXPECT_EQ(started.error, c.text);
  EXPECT_EQ(started.camera, nullptr);
  FakeV4L2::Seen seen = kernel->seen();
  EXPECT_EQ(seen.opened, seen.closed);
  EXPECT_EQ(seen.mapped, seen.unmapped);
}

// Takes a plain function pointer, which a lambda without captures converts to, so a table row can
// state only the one field that differs from a default node.
FakeNode Node(void (*change)(FakeNode&)) {
  FakeNode n;
  change(n);
  return n;
}

// The errno decides as well as the step: STREAMON failing with EBUSY gives -3, the same call
// failing with EIO gives -4. EBUSY reads as busy at open, at setting the format and at stream
// start alike. A node that cannot capture video and one that may not be opened both give -1, told
// apart by their text.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraRefusals,
    ::testing::Values(
        RefusalCase{"Busy", Node([](FakeNode& n) { n.s_fmt_errno = EBUSY; }), -3, "camera is busy"},
        RefusalCase{"BusyOpen", Node([](FakeNode& n) { n.open_errno = EBUSY; }), -3, "camera is busy"},
        RefusalCase{"StreamBusy", Node([](FakeNode& n) { n.streamon_errno = EBUSY; }), -3, "camera is busy"},
        RefusalCase{"NoBuffers", Node([](FakeNode& n) { n.reqbufs_answer = 0; }), -4,
                    "could not read from the camera"},
        RefusalCase{"BuffersRefused", Node([](FakeNode& n) { n.reqbufs_errno = ENOMEM; }), -4,
                    "could not read from the camera"},
        RefusalCase{"StreamRefused", Node([](FakeNode& n) { n.streamon_errno = EIO; }), -4,
                    "could not read from the camera"},
        RefusalCase{"NoUsableFormat", Node([](FakeNode& n) { n.formats = {V4L2_PIX_FMT_H264}; }), -4,
                    "could not read from the camera"},
        RefusalCase{"MetadataOnly", Node([](FakeNode& n) { n.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING; }),
                    -1, "no camera found"},
        RefusalCase{"NoAccess", Node([](FakeNode& n) { n.open_errno = EACCES; }), -1, "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(V4L2Camera, TheLowestCaptureNodeIsTheCamera) {
  FakeV4L2 kernel;
  EXPECT_EQ(FindCamera(kernel), "");
  EXPECT_EQ(CameraAccess(kernel), 1);  // no camera is not a refusal

  FakeNode meta, refused, capture, later;
  meta.path = "/dev/video0";
  meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  refused.path = "/dev/video1";
  refused.open_errno = EACCES;
  capture.path = "/dev/video2";
  later.path = "/dev/video3";
  // The metadata node comes first and opens without trouble, so skipping it shows that
  // capabilities are checked and not just the path order.
  kernel.nodes = {meta, capture, later};
  EXPECT_EQ(FindCamera(kernel), "/dev/video2");
  EXPECT_EQ(CameraAccess(kernel), 1);

  // With no usable camera left, the refused node turns the access answer to 0, while FindCamera
  // still reports nothing. EPERM below must count as a refusal just as EACCES does.
  kernel.nodes = {meta, refused};
  EXPECT_EQ(FindCamera(kernel), "");
  EXPECT_EQ(CameraAccess(kernel), 0);
  kernel.nodes[1].open_errno = EPERM;
  EXPECT_EQ(CameraAccess(kernel), 0);
  // Both lookups open nodes to probe them, so they must close every one they opened, including
  // those they passed over.
  EXPECT_EQ(kernel.seen().opened, kernel.seen().closed);
}

// Bad buffers come first and one good picture last. Its arrival shows that the loop survived them
// all, and its fill value of 5 shows that none of the others was delivered in its place.
TEST(V4L2Camera, ABrokenBufferIsDroppedAndTheStreamGoesOn) {
  auto kernel = std::make_shared<FakeV4L2>();
  FakeNode node;
  node.formats = {V4L2_PIX_FMT_YUYV};
  node.answer_width = 64;
  node.answer_height = 32;
  kernel->nodes = {node};
  Received got;
  auto started = V4L2Camera::Start(kernel, got.Callbacks());
  ASSERT_EQ(started.status, 0) << started.error;
  // Two bytes a pixel: 64 * 2 * 32 = 4096 bytes. One byte less, as pushed below, already makes the
  // picture incomplete.
  const size_t whole = 64 * 2 * 32;
  kernel->Push(Picture(Bytes(whole, 1), {}, 9));  // no such buffer
  kernel->Push(Picture(Bytes(whole, 2), FakeV4L2::kBufferBytes + 1, {}));  // past its end
  kernel->Push(Picture(Bytes(whole - 1, 3)));  // a short picture
  kernel->Push(Picture(Bytes(whole, 4), 0, {}));
  kernel->Push(Event(FakeEvent::eintr));
  kernel->Push(Picture(Bytes(whole, 5)));
  ASSERT_TRUE(got.WaitPictures(1));
  std::this_thread::sleep_for(50ms);  // nothing else may follow
  started.camera->Stop();
  ASSERT_EQ(got.pictures.size(), 1u);
  EXPECT_EQ(got.bytes[0], Bytes(whole, 5));
  EXPECT_TRUE(got.failures.empty());
}

TEST(V4L2Camera, AnUnpluggedCameraIsReportedOnce) {
  // The device can vanish while a buffer is being dequeued or while the camera is polling; both
  // ways must end in the same single report.
  for (FakeEvent::Kind kind : {FakeEvent::dqbuf_error, FakeEvent::poll_error}) {
    auto kernel = std::make_shared<FakeV4L2>();
    kernel->nodes = {FakeNode{}};
    Received got;
    auto started = V4L2Camera::Start(kernel, got.Callbacks());
    ASSERT_EQ(started.status, 0) << started.error;
    kernel->Push(Picture(Bytes(100, 1)));
    kernel->Push(Event(kind, ENODEV));
    // Queued behind the error on purpose: a loop that kept running after reporting the failure
    // would deliver it and make the picture count 2.
    kernel->Push(Picture(Bytes(100, 2)));
    ASSERT_TRUE(got.WaitFailure());
    started.camera->Stop();
    ASSERT_EQ(got.failures.size(), 1u);
    EXPECT_EQ(got.failures[0], "No such device");
    EXPECT_EQ(got.pictures.size(), 1u);  // none after the failure
  }
}

TEST(V4L2Camera, StopEndsTheStreamAndGivesEverythingBack) {
  auto kernel = std::make_shared<FakeV4L2>();
  kernel->nodes = {FakeNode{}};
  Received got;
  auto started = V4L2Camera::Start(kernel, got.Callbacks());
  ASSERT_EQ(started.status, 0) << started.error;
  // Twenty are queued but only three waited for, so Stop may well come while the stream still has
  // pictures to hand out.
  for (int i = 0; i < 20; ++i) kernel->Push(Picture(Bytes(100, uint8_t(i))));
  ASSERT_TRUE(got.WaitPictures(3));
  started.camera->Stop();
  // Taken once Stop has returned, when the count must be final. The second Stop and the
  // destruction below must neither deliver more nor release anything twice.
  size_t after_stop = got.pictures.size();
  started.camera->Stop();
  started.camera.reset();
  EXPECT_EQ(got.pictures.size(), after_stop);
  FakeV4L2::Seen seen = kernel->seen();
  EXPECT_TRUE(seen.streamoff);
  EXPECT_EQ(seen.mapped, int(V4L2Camera::kBuffers));
  EXPECT_EQ(seen.unmapped, seen.mapped);
  // Still one, although Stop ran twice and the camera was destroyed after that.
  EXPECT_EQ(seen.released_buffers, 1);
  EXPECT_EQ(seen.opened, seen.closed);
  EXPECT_TRUE(got.failures.empty());
}

}  // namespace
}  // namespace orvy::platform
