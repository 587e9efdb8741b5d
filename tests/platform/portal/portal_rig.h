// A desktop session of our own for the portal tests, with no real desktop: a fresh folder
// as XDG_RUNTIME_DIR, a private session bus, a private PipeWire daemon, the test producer
// (pw_pattern) as the shared screen, and the python3-dbusmock portal (portal_mock.py)
// answering with the producer's node. Everything is started in the constructor's steps and
// stopped by its pid in the destructor; the folder is removed.
//
// Each step waits for an event (a socket appearing, a line printed, a bus name owned), with
// a deadline only against a hang.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvy::testing {

// A method call on the session bus (args in GVariant's text form, or none): its reply as
// GVariant prints it, or "error: ..." with the bus's text.
std::string CallPrinted(const char* name, const char* path, const char* iface, const char* method,
                        const char* args_text = nullptr);

class PortalRig {
 public:
  struct Options {
    int width = 640, height = 360, fps = 30;
    bool rgb = false;          // the producer's pixels: RGBx instead of BGRx
    bool crop = false;         // the producer sends as GNOME sends a window (pw_pattern's "crop")
    bool pipewire = true;      // the daemon and the producer
    std::string start = "ok";  // the portal's answer to the share: ok, cancel, fail, refuse
    bool shortcuts = true;     // the portal offers GlobalShortcuts
    bool size = true;          // the portal tells the stream's size
    uint32_t node = 0;         // the node the portal names; 0: the producer's
  };

  explicit PortalRig(Options options);
  PortalRig() : PortalRig(Options{}) {}
  ~PortalRig();
  PortalRig(const PortalRig&) = delete;
  PortalRig& operator=(const PortalRig&) = delete;

  // Empty when every part started; else what did not.
  const std::string& failed() const { return failed_; }
  uint32_t node() const { return node_; }

  // The producer ends: its node goes away, as when the user stops the share.
  void StopProducer();
  // A call to the mock's control interface; its reply printed by GVariant, or "error: ...".
  std::string Control(const char* method, const char* args_text = nullptr);

 private:
  struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout, when read
  };
  Child Spawn(const std::vector<std::string>& argv, bool read_stdout);
  static void Stop(Child& child);
  // A line from a child's stdout; empty at its end or after 20 s.
  static std::string ReadLine(Child& child);

  void Fail(std::string what) {
    if (failed_.empty()) failed_ = std::move(what);
  }

  std::string dir_;
  std::string failed_;
  uint32_t node_ = 0;
  Child bus_, pipewire_, producer_, mock_;
};

}  // namespace orvy::testing
