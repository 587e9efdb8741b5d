// The updater of the process: when the release feed is asked, staging a newer build (a
// release downloaded, checked and swapped in for the installed bundle while this build keeps
// running), what the page hears of it, and when the program restarts into the staged build:
// at start-up, when the user asks, or when the program is out of use. Also the icon refresh
// after an update.
//
// Threads: page operations come on worker threads, release notices on the gateway's task,
// the tick on the updater's own loop; checks, restarts and the check asked for by switching
// automatic updates on run on tasks of their own (Hooks::go).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/result.h"
#include "common/tasks.h"
#include "releases/release.h"
#include "shell/updates/prefs.h"
#include "shell/updates/update_install.h"
#include "shell/updates/updater_setup.h"

namespace orvy::shell {

// What the idle rule reads of the main window and the user.
struct WindowUse {
  bool focused = false;
  int64_t unfocused_at_ns = 0;  // when focus was last lost (Unix ns); 0: never
  bool visible = false;         // false as well when there is no main window
  bool minimised = false;
  double since_input_s = 0;  // seconds since the last input anywhere; 0 when unknown
};

// Whether the user has left the program alone for `limit` at `now_ns`: focus lost at least
// that long ago and the window out of sight, or in sight with no input for that long. An
// unknown input time (0) counts as in use.
bool OutOfUse(const WindowUse& use, int64_t now_ns, std::chrono::seconds limit);

// The launch mode a restart passes on: "hidden", "minimised" or "background".
std::string LaunchModeOf(const WindowUse& use);

// What the updater reaches outside itself; empty members have the defaults named.
struct UpdateHooks {
  // A page event; the shell drops it while the desktop does not exist.
  std::function<void(const std::string& name, const nlohmann::ordered_json& value)> emit;
  PrefsFile prefs;
  // The voice channel the user is in, "" outside a call.
  std::function<std::string()> channel;
  // The window and the user now; none: no window, input unknown.
  std::function<WindowUse()> window;
  // Posts one system notification.
  std::function<Status(const std::string& title, const std::string& body)> notify;
  // Runs fn on a task of its own; empty: threads of the updater, joined when it goes.
  std::function<void(std::function<void()>)> go;
  // Starts the program of the bundle on trial with a launch mode ("" for none); empty:
  // PlatformLaunch, whose process is watched. A build started here is judged only by whether
  // it proves itself within the wait.
  std::function<Status(const std::string& bundle, const std::string& mode)> launch;
  // The single-instance claim: let go just before the launch, so that the new process
  // becomes the running instance, and taken back when the new build does not prove itself.
  // Empty: none.
  std::function<void()> release_claim;
  std::function<void()> reclaim;
  // After a launch: asks the desktop to quit on its main thread; false when there is no
  // desktop, and the process then ends through `exit` (std::exit when empty).
  std::function<bool()> quit;
  std::function<void(int status)> exit;
};

// The updater's times; tests shorten them or drive the clock.
struct UpdateTiming {
  std::chrono::milliseconds tick = std::chrono::seconds(60);
  std::chrono::milliseconds check_every = std::chrono::minutes(30);
  std::chrono::seconds idle_after = std::chrono::seconds(180);
  std::chrono::milliseconds restart_wait = std::chrono::milliseconds(700);
  std::chrono::milliseconds startup_timeout = std::chrono::seconds(6);
  std::chrono::milliseconds check_timeout = std::chrono::seconds(15);
  // How long a launched build has to prove itself (its page loaded and answered a first
  // call), and how often that is looked at.
  std::chrono::milliseconds proof_wait = std::chrono::seconds(60);
  std::chrono::milliseconds proof_poll = std::chrono::milliseconds(100);
  // Unix nanoseconds; empty: the system clock.
  std::function<int64_t()> now_ns;
  // The wait before the launch; empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class Updates {
 public:
  using Json = nlohmann::ordered_json;

  using Hooks = UpdateHooks;
  using Timing = UpdateTiming;

  // Empty fields of the setup take the build's settings (the pinned key among them).
  explicit Updates(Hooks hooks, UpdaterSetup setup = {}, Timing timing = {});
  // Stops the loop and waits for the updater's own tasks. A staged build stays for a later
  // start to try.
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // ---- Page operations
  // Before Boot: with automatic updates on, restarts into a build that an earlier run staged,
  // else checks the feed, stages a newer release and restarts into it. {"status": "skipped" |
  // "none" | "error" | "restarting", "message" with "error", "version" with "restarting" and
  // with a staging "error"}. Never fails.
  Json StartupUpdateCheck();
  // Stages the known release when needed and restarts into it now.
  Status InstallUpdate();
  // The page's answer to "update:idle": restarts when the idle rule still holds.
  void RestartForUpdate();
  // {"state": phase, "version", "received", "total"} while a staging the page shows runs;
  // else {"state": "ready" | "available", "version"} for a known release; else {"state": ""}.
  Json UpdateState() const;
  // Posts the page's notice once per staged version.
  void NotifyUpdate(const std::string& version, const std::string& title, const std::string& body);
  bool AutoUpdate() const;
  // Switching on starts a feed check.
  void SetAutoUpdate(bool on);
  const std::string& Version() const { return setup_.version; }

  // ---- The shell's side
  // The first call starts the updater's loop; later calls do nothing.
  void Start();
  bool started() const { return started_.load(); }
  // Ends the loop; idempotent. Tasks already started run to their end.
  void Stop();
  // One tick of the loop: a due feed check, then the idle offer.
  void Tick();
  // A version the service announced (the gateway's release hook). Returns at once; notices
  // fold into the check that runs or is pending, so a flood of them starts no more tasks.
  void NoticeRelease(const std::string& version);
  // The update link: installs; a failure is logged, told to the page and offered again.
  void InstallFromNotice();
  // Refreshes the bundle with the desktop once per version, remembered as "icon_version";
  // `refresh` stands in for RefreshBundle of the running bundle.
  void FreshenIcon(const std::function<Status()>& refresh = {});
  // The running bundle's "icon.png"; "" outside a bundle or when it does not read.
  std::string BundleIcon() const;
  // A build on trial has proved itself (its page loaded and answered a first call): it takes
  // the installed bundle's place, and the one it replaced goes. Once; nothing for other builds.
  // Does file work: not for the main thread.
  void ProvedItself();
  // The staged version when the program may restart into it now.
  std::optional<std::string> IdleForUpdate();
  // A feed check; checks asked for while one runs fold into one more after it.
  void RunUpdateCheck();
  // Waits for the tasks the updater ran on its own threads (tests).
  void WaitForTasks();

  // The newest release the feed has shown, and the version of a staged build; "" for none.
  std::string KnownRelease() const;
  std::string StagedVersion() const;

  // The feed's newest release, none for an empty feed; the whole request within the time.
  Result<std::optional<releases::Release>> FetchLatestRelease(std::chrono::milliseconds timeout);
  // Downloads and checks the release's build for this platform and stages it beside the
  // installed bundle; one at a time. Succeeds at once when the release is no newer than what
  // is staged.
  Status StageUpdate(const releases::Release& release);

  // Whether the page shows the staging, so its events are sent.
  void SetShown(bool shown) { shown_.store(shown); }
  // Sends the state of a staging that runs now, for a page that starts showing midway.
  void ShowStage();

  struct Stage {
    std::string version;
    std::string phase;  // "downloading", "installing", or "" when nothing is staging
    int64_t received = 0;
    int64_t total = 0;
  };
  Stage CurrentStage() const;

 private:
  void CheckOnce();
  // Whether the build has a feed to ask: one made without a release host has none.
  bool HasFeed() const;
  // A feed check on a task, unless one runs or is pending: it then takes this request.
  // True when a task was started.
  bool RequestCheck();
  // A build an earlier run staged, when it is newer than this one; "" for none.
  std::string StagedEarlier();
  void RestartIntoUpdate(const std::string& version, const std::string& mode);
  // The staged build on trial: started, watched until it proves itself, dropped when it does
  // not; the claim is let go meanwhile and taken back on a failure.
  Status TryStaged(const std::string& version, const std::string& mode);
  // After a launch: whether the trial's bundle became the installed one within the wait;
  // false as soon as the watched program ends without that.
  bool AwaitProof(const Trial& trial, const std::string& bundle, ReapedProgram* program);
  void Sleep(std::chrono::milliseconds wait);
  void OfferAgain();
  void OfferIdleRestart();
  void Go(std::function<void()> fn);
  int64_t Now() const;
  void Emit(const std::string& name, const Json& value);
  void EmitPhase(const std::string& state, const std::string& version, const std::string& message);
  void StagePhase(const std::string& version, const std::string& phase, int64_t received, int64_t total);
  void StageProgress(const std::string& version, int64_t received, int64_t total);
  void EmitState(const Stage& stage);
  void EmitProgress(const std::string& version, int64_t received, int64_t total);

  Hooks hooks_;
  const UpdaterSetup setup_;
  const Timing timing_;
  // Lock order: stage_mu_ (held across a whole staging), then mu_, a leaf held only to read
  // or write the fields below it, never across a download, file work, a hook or an event.
  std::mutex stage_mu_;
  mutable std::mutex mu_;
  int64_t last_check_ = 0;  // Unix ns; 0: never
  std::optional<releases::Release> latest_;
  std::string staged_;
  std::string notified_;
  std::string told_release_;  // the newest announced version logged
  Stage stage_;

  std::atomic<bool> shown_{false};
  std::atomic<bool> restarting_{false};
  std::atomic<bool> checking_{false};
  std::atomic<bool> check_again_{false};
  std::atomic<bool> check_pending_{false};
  std::atomic<bool> started_{false};
  std::once_flag proved_;

  std::mutex loop_mu_;  // guards stopping_; a leaf
  std::condition_variable loop_cv_;
  bool stopping_ = false;
  std::thread loop_;  // written once by the first Start, joined by Stop

  BackgroundTasks tasks_;  // the updater's own, when Hooks::go is empty
};

}  // namespace orvy::shell
