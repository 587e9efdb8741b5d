// The sound threads and RealtimeKit, on a real sound server (run under with_pulse): a
// stand-in RealtimeKit on a private bus of the test's own, pointed to as the system bus,
// grants or refuses as the daemon does. The machine's own system bus is never reached.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "may_run_real_time.h"
#include "platform/pulse_audio.h"

namespace orvy::media {
namespace {

using testing::MayRunRealTime;

// Runs a microphone and a speakers' stream on a real sound server and checks which scheduling
// their callback threads get and what the log says of it. StandInKit answers D-Bus calls on its
// own thread and notes who asked; OpenBoth opens the streams, and each callback writes its own
// thread's policy, priority and id into a Seen. The tests compare the two accounts. A StandInKit
// has to exist before OpenBoth runs, because the bus address goes through the environment. That
// variable and RLIMIT_RTTIME belong to the whole process, so changes to them outlast a test.
constexpr int64_t kRTTimeMax = 200000;  // the daemon's default, in microseconds
constexpr int kMaxPriority = 20;

// GDBus checks a call's arguments against these types before OnCall sees them, so they must agree
// with the "(tu)" unpacked there. The property types bind OnGet likewise: x is a 64-bit integer, i
// a 32-bit one.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime"><arg name="thread" type="t" direction="in"/>
      <arg name="priority" type="u" direction="in"/></method>
    <method name="MakeThreadHighPriority"><arg name="thread" type="t" direction="in"/>
      <arg name="priority" type="i" direction="in"/></method>
    <property name="MaxRealtimePriority" type="i" access="read"/>
    <property name="MinNiceLevel" type="i" access="read"/>
    <property name="RTTimeUSecMax" type="x" access="read"/>
  </interface>
</node>)";

// The stand-in daemon: owns RealtimeKit's name on the private bus from a thread of its own.
// Like the daemon, it refuses a process whose RLIMIT_RTTIME is above its limit, and makes a
// granted thread round-robin real-time (the test process may do that itself, as the daemon
// may).
class StandInKit {
 public:
  explicit StandInKit(bool grants) : grants_(grants) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    // The code under test finds the system bus here.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_), 1);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // A local of the constructor, though the thread refers to it: the wait at the end keeps it
    // alive until it is set, and the thread does not touch it afterwards.
    std::atomic<bool> owned{false};
    thread_ = std::thread([this, &owned] {
      // GDBus delivers an object's calls in the context that was the thread's default at
      // registration, so this comes before the registration below; otherwise loop_ would not run
      // OnCall.
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          g_test_dbus_get_bus_address(bus_),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (conn_ == nullptr) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
        // Set on failure too, or the constructor would wait forever.
        owned = true;
        return;
      }
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&StandInKit::OnCall, &StandInKit::OnGet, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/org/freedesktop/RealtimeKit1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // Asked for after the object is registered, so that whoever finds the name also finds the
      // object behind it.
      GVariant* reply = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      owned = true;
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    while (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The loop is stopped and the thread joined first: after that no callback can use this object,
  // and conn_, which the thread wrote, can be read without a lock.
  ~StandInKit() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // The threads it was asked for, and the priorities asked.
  std::set<pid_t> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::set<unsigned> priorities() {
    std::lock_guard lock(mu_);
    return priorities_;
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* kit = static_cast<StandInKit*>(self);
    if (std::string(method) != "MakeThreadRealtime") {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported", "not here");
      return;
    }
    guint64 tid = 0;
    guint32 priority = 0;
    g_variant_get(params, "(tu)", &tid, &priority);
    {
      // Noted before the decision, so asked() also names refused threads; the refusal test counts
      // on that.
      std::lock_guard lock(kit->mu_);
      kit->asked_.insert(static_cast<pid_t>(tid));
      kit->priorities_.insert(priority);
    }
    rlimit lim{};
    getrlimit(RLIMIT_RTTIME, &lim);
    if (!kit->grants_ || lim.rlim_max == RLIM_INFINITY || lim.rlim_max > static_cast<rlim_t>(kRTTimeMax) ||
        priority > static_cast<guint32>(kMaxPriority)) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Operation not permitted");
      return;
    }
    sched_param p{};
    p.sched_priority = static_cast<int>(priority);
    // On Linux a thread id given here changes that one thread, not the whole process. With the
    // reset flag, what the thread starts later does not inherit the real-time policy.
    if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &p) != 0) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "sched_setscheduler");
      return;
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer) {
    std::string n = name;
    if (n == "RTTimeUSecMax") return g_variant_new_int64(kRTTimeMax);
    if (n == "MaxRealtimePriority") return g_variant_new_int32(kMaxPriority);
    return g_variant_new_int32(-15);
  }

  const bool grants_;
  GTestDBus* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::set<pid_t> asked_;
  std::set<unsigned> priorities_;
};

// What a sound thread finds out about itself: written in its callback and read from the test's
// thread, hence the atomics.
struct Seen {
  std::atomic<pid_t> tid{0};
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
  void now() {
    int pol = -1;
    sched_param p{};
    pthread_getschedparam(pthread_self(), &pol, &p);
    // The reset flag can come back together with the policy; masked out, the value equals a plain
    // SCHED_RR.
    policy = pol & ~SCHED_RESET_ON_FORK;
    priority = p.sched_priority;
    // Stored last: a tid other than 0 tells the waiting test that policy and priority are already
    // there.
    tid = gettid();
  }
};

// Looks 500 times, 10 ms apart, so it gives up after about 5 s, with one more look at the end.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct Opened {
  Seen capture, playback;
  std::string log;
};

// Opens a microphone and a speakers' stream, waits for a callback of each, closes them.
void OpenBoth(Opened& o) {
  ::testing::internal::CaptureStderr();
  auto ctx = platform::NewPulseAudio()->newContext();
  EXPECT_TRUE(ctx.ok()) << ctx.error().text();
  if (!ctx.ok()) {
    // A capture of stderr has to end before another may begin, so this early way out ends it too.
    o.log = ::testing::internal::GetCapturedStderr();
    return;
  }
  auto capture = (*ctx)->openCapture("", 1, [&](std::span<const int16_t>) { o.capture.now(); });
  auto playback = (*ctx)->openPlayback("", [&](std::span<int16_t> out, int) {
    std::fill(out.begin(), out.end(), int16_t{0});
    o.playback.now();
  });
  EXPECT_TRUE(capture.ok() && playback.ok());
  if (capture.ok() && playback.ok()) {
    EXPECT_TRUE((*capture)->start().ok() && (*playback)->start().ok());
    EXPECT_TRUE(Eventually([&] { return o.capture.tid != 0 && o.playback.tid != 0; }));
    (*capture)->close();
    (*playback)->close();
  }
  (*ctx)->close();
  o.log = ::testing::internal::GetCapturedStderr();
}

TEST(PulseRealtimeKit, GrantsTheStreamsThreadsRealTimeWithTheTimeLimitSet) {
  if (!MayRunRealTime()) GTEST_SKIP() << "the stand-in cannot grant what this process may not do";
  StandInKit kit(true);
  Opened o;
  OpenBoth(o);
  EXPECT_EQ(kit.asked(), (std::set<pid_t>{o.capture.tid, o.playback.tid}));
  EXPECT_EQ(kit.priorities(), std::set<unsigned>{4});
  for (const Seen* s : {&o.capture, &o.playback}) {
    EXPECT_EQ(s->policy, SCHED_RR);
    EXPECT_EQ(s->priority, 4);
  }
  rlimit lim{};
  getrlimit(RLIMIT_RTTIME, &lim);
  EXPECT_EQ(lim.rlim_max, static_cast<rlim_t>(kRTTimeMax));
  const std::string line = "media: the sound threads run real-time through RealtimeKit (round-robin, priority 4)";
  EXPECT_NE(o.log.find(line), std::string::npos) << o.log;
  // The first and the last find agree when the text occurs once. They would also agree if it were
  // absent, which the check above rules out.
  EXPECT_EQ(o.log.find("media: the sound threads run"), o.log.rfind("media: the sound threads run")) << "told once";
}

TEST(PulseRealtimeKit, ARefusalFallsBackToTheDirectWayAndSaysWhy) {
  if (!MayRunRealTime()) GTEST_SKIP() << "the direct way needs a process that may run real-time";
  StandInKit kit(false);
  Opened o;
  OpenBoth(o);
  EXPECT_EQ(kit.asked(), (std::set<pid_t>{o.capture.tid, o.playback.tid}));
  for (const Seen* s : {&o.capture, &o.playback}) EXPECT_EQ(s->policy, SCHED_RR);
  // Stops where the error's own text begins; that text is checked separately below.
  const std::string line =
      "media: the sound threads run real-time (round-robin, priority 4) (not through RealtimeKit: RealtimeKit: ";
  EXPECT_NE(o.log.find(line), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("Operation not permitted"), std::string::npos) << o.log;
}

// Needs a process in which no StandInKit was made earlier: one would have replaced the address,
// and a hard limit lowered for it would still stand.
TEST(PulseRealtimeKit, WithoutABusTheDirectWayIsTaken) {
  // with_pulse points the system bus nowhere.
  ASSERT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), "disabled:");
  Opened o;
  OpenBoth(o);
  EXPECT_NE(o.log.find("(not through RealtimeKit: no system bus: "), std::string::npos) << o.log;
  rlimit lim{};
  getrlimit(RLIMIT_RTTIME, &lim);
  EXPECT_EQ(lim.rlim_max, RLIM_INFINITY) << "the limit is left alone when no one asks for it";
}

}  // namespace
}  // namespace orvy::media
