/*
 * Checks how a SocketBufferGrower widens a UDP socket's receive and send buffers and what it logs
 * when it falls short. Both tests build a grower from a log callback and a pair of set/get
 * functions, call Grow, then compare the returned read and write outcomes with the captured lines.
 * The first swaps in an in-memory kernel, so caps and refusals can be chosen per case; the second
 * uses real socket options and takes its expectation from the machine's own limits.
 */
#include "rtc/net_buffers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace orvy::rtc {
namespace {

using ::testing::ElementsAre;

// A kernel that caps each option at a limit and reports double, as Linux does.
struct FakeKernel {
  std::map<int, int> limit;       // option -> cap
  std::map<int, int> fail_errno;  // option -> errno of a refused set
  std::map<int, int> value;

  // The lambdas capture this, so the kernel must outlive any grower holding them. Getting an
  // option that was never set yields 0.
  SocketBufferGrower::SocketOps Ops() {
    return {
        .set =
            [this](int, int option, int v) {
              // A refusal behaves like setsockopt: errno is set, -1 returned and the stored value
              // left alone.
              if (fail_errno.count(option)) {
                errno = fail_errno[option];
                return -1;
              }
              // With a cap of 212992 and a larger request, 425984 is stored, while the expected
              // log line names 212992. Without a cap, the request itself is doubled.
              value[option] = 2 * std::min(v, limit.count(option) ? limit[option] : v);
              return 0;
            },
        .get =
            [this](int, int option, int* v) {
              *v = value[option];
              return 0;
            },
    };
  }
};

TEST(SocketBufferGrower, LogsTheFirstShortfallOnceWithBothResults) {
  struct Case {
    const char* name;
    std::map<int, int> limit;
    std::map<int, int> fail;
    bool read_ok, write_ok;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"both granted", {}, {}, true, true, {}},
      {"read capped",
       {{SO_RCVBUF, 212992}},
       {},
       false,
       true,
       {"media: UDP buffers: read capped at 212992 bytes by net.core.rmem_max, write ok"}},
      {"write refused",
       {},
       {{SO_SNDBUF, EPERM}},
       true,
       false,
       {"media: UDP buffers: read ok, write Operation not permitted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel{.limit = c.limit, .fail_errno = c.fail, .value = {}};
    std::vector<std::string> lines;
    SocketBufferGrower grower([&](std::string_view line) { lines.emplace_back(line); }, kernel.Ops());
    // Three sockets share one grower: each call must return the full outcome, yet at most one line
    // may be logged.
    for (int socket = 0; socket < 3; ++socket) {
      BufferOutcome out = grower.Grow(socket);
      EXPECT_EQ(out.read.ok(), c.read_ok);
      EXPECT_EQ(out.write.ok(), c.write_ok);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// A file that can't be opened or parsed gives 0, which counts below as a limit too small.
int ReadSysctl(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

TEST(SocketBufferGrower, RealSocketGetsWhatTheKernelAllows) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::vector<std::string> lines;
  SocketBufferGrower grower([&](std::string_view line) { lines.emplace_back(line); },
                            SocketBufferGrower::SocketOps{
                                .set = [](int s, int o, int v) { return setsockopt(s, SOL_SOCKET, o, &v, sizeof v); },
                                .get =
                                    [](int s, int o, int* v) {
                                      socklen_t len = sizeof *v;
                                      return getsockopt(s, SOL_SOCKET, o, v, &len);
                                    },
                            });
  BufferOutcome out = grower.Grow(fd);
  close(fd);
  bool roomy = ReadSysctl("/proc/sys/net/core/rmem_max") >= kSocketBufferBytes &&
               ReadSysctl("/proc/sys/net/core/wmem_max") >= kSocketBufferBytes;
  // Either result can pass, so the test doesn't depend on the host's settings: full success and
  // silence must coincide with both limits being large enough.
  EXPECT_EQ(out.read.ok() && out.write.ok(), roomy);
  EXPECT_EQ(lines.empty(), roomy);
}

}  // namespace
}  // namespace orvy::rtc
