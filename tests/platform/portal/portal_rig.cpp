/*
 * Builds a private desktop session out of child processes and takes it down again. The constructor
 * starts the bus, then optionally PipeWire and the pattern producer, then the mock portal, and
 * waits for a sign of readiness from each before the next step relies on it. The environment
 * variables it sets carry the folder and bus address to later children and to the test process
 * itself. The first step that fails records its reason and ends construction, and the destructor
 * stops whatever did start.
 */
#include "platform/portal/portal_rig.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace orvy::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 20s;

std::string Source(const std::string& rel) { return std::string(ORVY_SOURCE_DIR) + "/" + rel; }
std::string Binary(const std::string& rel) { return std::string(ORVY_BINARY_DIR) + "/" + rel; }

// Clamped at zero because poll takes a negative timeout as "wait for ever".
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `name` exists in `dir`.
bool AwaitFile(const std::string& dir, const std::string& name) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // The watch is set before the first look, so a file that appears between the look and the poll
  // still leaves an event to wake it.
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  const Clock::time_point end = Clock::now() + kDeadline;
  bool there = false;
  while (!(there = std::filesystem::exists(dir + "/" + name))) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(end)) <= 0) break;
    char buf[4096];
    // Drains the queued events; the descriptor is non-blocking, so the read fails once it is empty
    // and the file is looked for again.
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
  return there;
}

struct NameWait {
  bool owned = false;
};

// Waits until a bus name has an owner, by its NameOwnerChanged signal.
bool AwaitName(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The private bus ends with the rig: that must not end the test.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The watch delivers its callbacks to the context that is the thread's default when it is made,
  // so this one is pushed first and the loop below runs nothing else.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  NameWait wait;
  // The watch also reports a name that already has an owner, so it does not matter if the service
  // was quicker than this call.
  guint watch = g_bus_watch_name_on_connection(
      bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer w) { static_cast<NameWait*>(w)->owned = true; },
      nullptr, &wait, nullptr);
  const Clock::time_point end = Clock::now() + kDeadline;
  bool timed_out = false;
  // The loop blocks in each iteration; without this timer a name that never appears would hold it
  // for ever.
  GSource* timer = g_timeout_source_new(static_cast<guint>(MsLeft(end)));
  g_source_set_callback(
      timer,
      [](gpointer t) -> gboolean {
        *static_cast<bool*>(t) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, ctx);
  while (!wait.owned && !timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_bus_unwatch_name(watch);
  // Runs what is still queued for this context before it is released.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_object_unref(bus);
  return wait.owned;
}

}  // namespace

// Starts a program found through PATH, with its stdout on a pipe or sent to /dev/null. On failure
// the child's pid stays -1, which Stop accepts.
PortalRig::Child PortalRig::Spawn(const std::vector<std::string>& argv, bool read_stdout) {
  Child c;
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Close-on-exec keeps both pipe ends out of other children; the dup2 copy on stdout does not
  // inherit the flag.
  if (read_stdout && pipe2(pipe_fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Passing `environ` hands over the variables the constructor has set so far, so a setenv must
  // come before the spawn that needs it.
  if (posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the write end still open here, reading would never see the end of the pipe when the child
  // exits.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  c.out = pipe_fds[0];
  return c;
}

void PortalRig::Stop(Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    int status = 0;
    // Reaps the child, and so waits until it has really gone before the next one is stopped.
    waitpid(child.pid, &status, 0);
  }
  if (child.out >= 0) close(child.out);
  // The reset makes a second Stop do nothing, as when StopProducer is followed by the destructor.
  child = Child{};
}

std::string PortalRig::ReadLine(Child& child) {
  std::string line;
  const Clock::time_point end = Clock::now() + kDeadline;
  // Reads a byte at a time so that nothing after the newline is taken. The deadline covers the
  // whole line, and a line cut off by the end of the pipe is returned as empty.
  while (child.out >= 0) {
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, MsLeft(end)) <= 0) return {};
    char ch;
    if (read(child.out, &ch, 1) != 1) return {};
    if (ch == '\n') return line;
    line.push_back(ch);
  }
  return {};
}

PortalRig::PortalRig(Options o) {
  char tmpl[] = "/tmp/orvy-portal.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    Fail("no folder");
    return;
  }
  dir_ = tmpl;
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // Either variable inherited from the real session could lead clients past the private folder to
  // another daemon.
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("PIPEWIRE_RUNTIME_DIR");

  // The address is printed on descriptor 1, which is the pipe; --nofork keeps the daemon at the
  // pid that Stop will signal.
  bus_ = Spawn({"dbus-daemon", "--config-file=" + Source("tests/shell/notify_no_services.conf"), "--nofork",
                "--print-address=1"},
               true);
  const std::string address = ReadLine(bus_);
  if (address.empty()) {
    Fail("the private session bus did not start");
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  if (o.pipewire) {
    // `env` replaces itself with pipewire, so the pid is the daemon's own.
    pipewire_ =
        Spawn({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=disabled:", "pipewire", "-c",
               Source("tests/platform/portal/pipewire.conf")},
              false);
    // The producer connects through this socket, so it must exist first.
    if (pipewire_.pid < 0 || !AwaitFile(dir_, "pipewire-0")) {
      Fail("the private PipeWire daemon did not start");
      return;
    }
    std::vector<std::string> producer = {Binary("tests/platform/pw_pattern"), std::to_string(o.width),
                                         std::to_string(o.height), std::to_string(o.fps), o.rgb ? "rgbx" : "bgrx"};
    if (o.crop) producer.push_back("crop");
    producer_ = Spawn(producer, true);
    const std::string told = ReadLine(producer_);
    if (told.rfind("node ", 0) != 0) {
      Fail("the test producer gave no node");
      return;
    }
    // Skips the five characters of "node ", so "node 42" gives 42.
    node_ = static_cast<uint32_t>(std::strtoul(told.c_str() + 5, nullptr, 10));
  }

  // A node set in the options wins over the producer's; with neither, the portal names node 0.
  std::string params = "{\"remote\": \"" + dir_ +
                       "/pipewire-0\", \"node\": " + std::to_string(o.node ? o.node : node_) + ", \"start\": \"" +
                       o.start + "\", \"shortcuts\": " + (o.shortcuts ? "true" : "false");
  // Without the option the key is left out altogether, rather than sent as a zero size.
  if (o.size) params += ", \"size\": [" + std::to_string(o.width) + ", " + std::to_string(o.height) + "]";
  params += "}";
  mock_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                 Source("tests/platform/portal/portal_mock.py"), "-p", params},
                false);
  if (mock_.pid < 0 || !AwaitName("org.freedesktop.portal.Desktop")) {
    Fail("the portal stand-in did not start");
    return;
  }
}

PortalRig::~PortalRig() {
  // Clients stop before the daemons they are connected to, and the folder goes last. Children that
  // never started have pid -1 and are skipped.
  Stop(mock_);
  Stop(producer_);
  Stop(pipewire_);
  Stop(bus_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PortalRig::StopProducer() { Stop(producer_); }

std::string PortalRig::Control(const char* method, const char* args_text) {
  return CallPrinted("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Mock",
                     method, args_text);
}

std::string CallPrinted(const char* name, const char* path, const char* iface, const char* method,
                        const char* args_text) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return "error: " + text;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GVariant* args = args_text ? g_variant_parse(nullptr, args_text, nullptr, nullptr, &error) : nullptr;
  // The call takes over the floating `args`, so they are not released here. No reply type is
  // demanded, and the wait ends after 10 seconds.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                10'000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error ? error->message : "no reply";
    g_clear_error(&error);
    return "error: " + text;
  }
  // A reply is always a tuple, so a single string prints as ('text',), and FALSE leaves out type
  // annotations.
  gchar* printed = g_variant_print(reply, FALSE);
  std::string out = printed;
  g_free(printed);
  g_variant_unref(reply);
  return out;
}

}  // namespace orvy::testing
