// When the feed is asked, what the page hears, and when a restart into a staged build is due.
#include "shell/updates/updates.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/log.h"
#include "shell/updates/update_install.h"
#include "shell/updates/versions.h"

namespace orvy::shell {

namespace {

// The system clock, not a steady one, because OutOfUse subtracts WindowUse::unfocused_at_ns, a
// Unix time. The cast is needed because the clock's own tick length depends on the standard
// library.
int64_t SystemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// With a limit of 180 s, focus lost 200 s ago and the window minimised gives true. With the window
// in sight, the same gives true only if since_input_s is at least 180.
bool OutOfUse(const WindowUse& use, int64_t now_ns, std::chrono::seconds limit) {
  const int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  // A clock set back makes the difference negative, so it falls below the limit and counts as in
  // use.
  if (use.focused || use.unfocused_at_ns == 0 || now_ns - use.unfocused_at_ns < limit_ns) return false;
  if (!use.visible || use.minimised) return true;
  return use.since_input_s >= static_cast<double>(limit.count());
}

// Visibility is tested first: a window that is both unseen and minimised comes back as "hidden".
std::string LaunchModeOf(const WindowUse& use) {
  if (!use.visible) return "hidden";
  if (use.minimised) return "minimised";
  return "background";
}

Updates::Updates(Hooks hooks, UpdaterSetup setup, Timing timing)
    : hooks_(std::move(hooks)), setup_(Completed(std::move(setup))), timing_(std::move(timing)) {}

// The loop ends first because its ticks can start tasks. Once it is joined, no tick can add one
// behind WaitForTasks.
Updates::~Updates() {
  Stop();
  WaitForTasks();
}

// ---- The loop and the tasks

void Updates::Start() {
  std::lock_guard lock(loop_mu_);
  // stopping_ is tested first, so a Start after Stop makes no thread and leaves started_ false.
  if (stopping_ || started_.exchange(true)) return;
  loop_ = std::thread([this] {
    // Start still holds loop_mu_ here, so the new thread gets no further until loop_ has been
    // assigned.
    std::unique_lock lock(loop_mu_);
    for (;;) {
      // The wait comes before the work, so the first tick runs one full interval after Start. A
      // stop wakes it early and ends the thread.
      if (loop_cv_.wait_for(lock, timing_.tick, [this] { return stopping_; })) return;
      // Tick runs without the lock, so Stop can set stopping_ during a tick. Its join still waits
      // for that tick to finish.
      lock.unlock();
      Tick();
      lock.lock();
    }
  });
}

void Updates::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(loop_mu_);
    stopping_ = true;
    // Taking the thread out under the lock lets only one caller join it; a second Stop finds
    // nothing joinable. The join is outside the lock because the loop must take loop_mu_ again to
    // see stopping_.
    loop.swap(loop_);
  }
  loop_cv_.notify_all();
  if (loop.joinable()) loop.join();
}

// Tasks given to the hook never enter tasks_, so WaitForTasks and the destructor wait only for
// those started in the else branch.
void Updates::Go(std::function<void()> fn) {
  if (hooks_.go) {
    hooks_.go(std::move(fn));
  } else {
    tasks_.Start(std::move(fn));
  }
}

void Updates::WaitForTasks() { tasks_.JoinAll(); }

int64_t Updates::Now() const { return timing_.now_ns ? timing_.now_ns() : SystemNowNs(); }

void Updates::Tick() {
  bool due;
  {
    std::lock_guard lock(mu_);
    const int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.check_every).count();
    // last_check_ is set when a check begins, so a failed one also waits out the whole interval.
    // With the default times, a check is due at the first tick 30 minutes or more after the last.
    due = last_check_ == 0 || Now() - last_check_ >= every;
  }
  if (due) RequestCheck();
  OfferIdleRestart();
}

// ---- Checks

bool Updates::AutoUpdate() const { return LoadPrefs(hooks_.prefs).AutoUpdate(); }

void Updates::SetAutoUpdate(bool on) {
  // Saved before the check is asked for, since CheckOnce reads the preference to choose between
  // staging a release and only announcing it.
  UpdatePrefs(hooks_.prefs, [on](AppPrefs& p) { p.SetAutoUpdate(on); });
  if (on) RequestCheck();
}

// The feed request and any staging run on the calling thread; only the restart goes to a task, so
// the answer can still be returned. startup_timeout limits the feed request, not the download.
Updates::Json Updates::StartupUpdateCheck() {
  Start();
  if (!AutoUpdate()) {
    // With automatic updates off, the check still runs on a task, so the page can hear of an
    // available release.
    RequestCheck();
    return Json{{"status", "skipped"}};
  }
  {
    std::lock_guard lock(mu_);
    // Noted here because this path doesn't go through CheckOnce; otherwise the first tick would
    // find a check due at once.
    last_check_ = Now();
  }
  if (!HasFeed()) return Json{{"status", "none"}};
  // Looked for before the feed is asked, so a build already on disk needs no answer from the
  // network.
  if (std::string earlier = StagedEarlier(); !earlier.empty()) {
    Logf("update: %s was staged by an earlier run", earlier.c_str());
    {
      std::lock_guard lock(mu_);
      staged_ = earlier;
    }
    shown_ = true;
    Go([this, earlier] { RestartIntoUpdate(earlier, ""); });
    return Json{{"status", "restarting"}, {"version", earlier}};
  }
  auto latest = FetchLatestRelease(timing_.startup_timeout);
  if (!latest) {
    Logf("update: feed check failed: %s", latest.error().text().c_str());
    return Json{{"status", "error"}, {"message", latest.error().text()}};
  }
  // Two layers are opened here: the result was tested above, and the optional inside it is empty
  // when the feed has no release.
  if (!*latest || !NewerVersion(setup_.version, (*latest)->version)) return Json{{"status", "none"}};
  const releases::Release release = **latest;
  {
    std::lock_guard lock(mu_);
    latest_ = release;
  }
  // Set before staging because StagePhase and StageProgress send events only while it is true. A
  // failure clears it, so a later background staging stays quiet.
  shown_ = true;
  if (Status st = StageUpdate(release); !st) {
    shown_ = false;
    Logf("update: stage failed: %s", st.error().text().c_str());
    return Json{{"status", "error"}, {"message", st.error().text()}, {"version", release.version}};
  }
  Logf("update: %s staged at startup", release.version.c_str());
  Go([this, v = release.version] { RestartIntoUpdate(v, ""); });
  return Json{{"status", "restarting"}, {"version", release.version}};
}

void Updates::NoticeRelease(const std::string& version) {
  // A version not worth fetching causes neither a log line nor a check.
  if (!WorthFetching(version, StagedVersion(), setup_.version)) return;
  // The service repeats its notice with every frame it likes: a version is news once a run,
  // and one no newer than a version already told is no news at all.
  bool news = false;
  {
    std::lock_guard lock(mu_);
    // After 1.4.0 has been told, a notice of 1.3.9 isn't logged, but it still reaches RequestCheck
    // if it passed the test above.
    news = told_release_.empty() || NewerVersion(told_release_, version);
    if (news) told_release_ = version;
  }
  if (news) Logf("update: the server says %s is out", version.c_str());
  RequestCheck();
}

bool Updates::RequestCheck() {
  // A running check looks for requests after it clears its claim (RunUpdateCheck), so a
  // mark made while it runs is never lost; a pending task runs a check of its own.
  check_again_ = true;
  if (checking_.load()) return false;
  if (check_pending_.exchange(true)) return false;
  Go([this] {
    // Cleared before the check, not after. Otherwise a request arriving between the runner's last
    // look at check_again_ and the clearing would find a task pending and start none, and no check
    // would follow it.
    check_pending_ = false;
    RunUpdateCheck();
  });
  return true;
}

void Updates::RunUpdateCheck() {
  // A request is marked before the claim is tried, and a runner clears its claim before it
  // looks for requests: a request made at any moment is either seen by the runner or finds
  // the claim free and runs itself. Requests made during one check fold into one more.
  check_again_ = true;
  while (check_again_.load() && !checking_.exchange(true)) {
    // Cleared before the check, so a request made during it sets the mark again. Three requests
    // during one check lead to a single further round.
    check_again_ = false;
    CheckOnce();
    checking_ = false;
  }
}

// One pass: ask the feed, compare, remember the release, then stage or announce it. The copy of
// staged_ may be out of date once the feed answers; StageUpdate compares again under stage_mu_.
void Updates::CheckOnce() {
  std::string staged;
  {
    std::lock_guard lock(mu_);
    last_check_ = Now();
    staged = staged_;
  }
  if (!HasFeed()) return;
  auto latest = FetchLatestRelease(timing_.check_timeout);
  if (!latest) {
    Logf("update: feed check failed: %s", latest.error().text().c_str());
    EmitPhase("error", "", latest.error().text());
    return;
  }
  if (!*latest) return;
  const releases::Release release = **latest;
  if (!NewerVersion(setup_.version, release.version)) {
    Logf("update: %s is current (feed has %s)", setup_.version.c_str(), release.version.c_str());
    return;
  }
  // With 1.2.0 running and 1.3.0 staged, a feed showing 1.3.0 ends here, while 1.4.0 goes on to be
  // staged in its place.
  if (!staged.empty() && !NewerVersion(staged, release.version)) return;
  Logf("update: %s -> %s", setup_.version.c_str(), release.version.c_str());
  {
    std::lock_guard lock(mu_);
    latest_ = release;
  }
  // The tray's restart item would be offered after both outcomes; this desktop has no tray.
  if (!AutoUpdate()) {
    EmitPhase("available", release.version, "");
    return;
  }
  if (Status st = StageUpdate(release); !st) {
    Logf("update: stage failed: %s", st.error().text().c_str());
    EmitPhase("error", release.version, st.error().text());
    return;
  }
  Logf("update: %s staged", release.version.c_str());
  // While shown_ is set, the page has been following the staging's own events, so "ready" is sent
  // only after a background staging.
  if (!shown_.load()) EmitPhase("ready", release.version, "");
}

bool Updates::HasFeed() const {
  // A build made without a release host keeps the placeholder, a name that never resolves:
  // it has nothing to ask, and says nothing of it.
  std::string_view url = setup_.feed_url;
  if (url.starts_with("https://")) url.remove_prefix(8);
  std::string_view host = url.substr(0, url.find_first_of("/:?#"));
  return !host.empty() && !host.ends_with(".invalid");
}

// ---- Installing and restarting

Status Updates::InstallUpdate() {
  std::string staged;
  std::optional<releases::Release> release;
  {
    std::lock_guard lock(mu_);
    staged = staged_;
    release = latest_;
  }
  auto fail = [this](Error err) -> Status {
    // Cleared before the offer, because UpdateState reports a running phase while shown_ is set,
    // not the release on offer.
    shown_ = false;
    OfferAgain();
    return err;
  };
  if (!release) return fail(Error("no update is waiting"));
  shown_ = true;
  // A background check may be staging already. This sends where it stands, and its later events
  // follow now that shown_ is set.
  ShowStage();
  if (staged != release->version) {
    // Waits on stage_mu_ for a staging that is already running, then returns at once if that one
    // put the same version in place.
    if (Status st = StageUpdate(*release); !st) return fail(st.error());
  }
  RestartIntoUpdate(release->version, "");
  return Ok();
}

void Updates::InstallFromNotice() {
  Status st = InstallUpdate();
  if (st) return;
  Logf("update: install: %s", st.error().text().c_str());
  EmitPhase("error", KnownRelease(), st.error().text());
  // InstallUpdate has already made this offer, but the error just sent came after it. Repeating it
  // leaves the page with an offer as the last state.
  OfferAgain();
}

void Updates::OfferAgain() { Emit("update:state", UpdateState()); }

// ---- The idle rule

std::optional<std::string> Updates::IdleForUpdate() {
  std::string staged = StagedVersion();
  if (staged.empty() || restarting_.load() || !AutoUpdate()) return std::nullopt;
  if (hooks_.channel && !hooks_.channel().empty()) return std::nullopt;
  // Without a window hook the default use has never lost focus, so OutOfUse is false and no idle
  // restart happens.
  WindowUse use = hooks_.window ? hooks_.window() : WindowUse{};
  if (!OutOfUse(use, Now(), timing_.idle_after)) return std::nullopt;
  return staged;
}

void Updates::OfferIdleRestart() {
  if (auto version = IdleForUpdate()) Emit("update:idle", Json{{"version", *version}});
}

void Updates::RestartForUpdate() {
  // The rule is asked again because the user may have come back, or joined a call, since the offer
  // was sent.
  auto version = IdleForUpdate();
  if (!version) return;
  std::string mode = LaunchModeOf(hooks_.window ? hooks_.window() : WindowUse{});
  Logf("update: installing %s while Orvy is out of use (back %s)", version->c_str(), mode.c_str());
  Go([this, v = *version, mode] { RestartIntoUpdate(v, mode); });
}

// ---- What the page reads

Updates::Json Updates::UpdateState() const {
  Stage stage;
  std::string staged;
  std::optional<releases::Release> release;
  {
    // All three are copied under one lock, so the answer can't mix values from before and after a
    // change.
    std::lock_guard lock(mu_);
    stage = stage_;
    staged = staged_;
    release = latest_;
  }
  if (!stage.phase.empty() && shown_.load()) {
    return Json{{"state", stage.phase}, {"version", stage.version}, {"received", stage.received},
                {"total", stage.total}};
  }
  // With 1.3.0 staged and 1.4.0 known, the answer is "available" for 1.4.0, not "ready" for 1.3.0.
  if (release && staged == release->version) return Json{{"state", "ready"}, {"version", staged}};
  if (release) return Json{{"state", "available"}, {"version", release->version}};
  return Json{{"state", ""}};
}

void Updates::NotifyUpdate(const std::string& version, const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(mu_);
    if (version.empty() || version != staged_ || version == notified_) return;
    // Marked before posting, so two calls at the same moment post one notice. A post that fails is
    // logged and not tried again for this version.
    notified_ = version;
  }
  Status posted = hooks_.notify ? hooks_.notify(title, body) : Status(Error("notifications are not available"));
  if (!posted) Logf("update: notification: %s", posted.error().text().c_str());
}

std::string Updates::KnownRelease() const {
  std::lock_guard lock(mu_);
  return latest_ ? latest_->version : std::string();
}

std::string Updates::StagedVersion() const {
  std::lock_guard lock(mu_);
  return staged_;
}

void Updates::Emit(const std::string& name, const Json& value) {
  if (hooks_.emit) hooks_.emit(name, value);
}

void Updates::EmitPhase(const std::string& state, const std::string& version, const std::string& message) {
  Emit("update:state", Json{{"state", state}, {"version", version}, {"message", message}});
}

// ---- The icon

std::string Updates::BundleIcon() const {
  auto bundle = setup_.bundle_path();
  if (!bundle) return {};
  std::ifstream in(*bundle + "/icon.png", std::ios::binary);
  if (!in) return {};
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.bad() ? std::string() : bytes;
}

void Updates::FreshenIcon(const std::function<Status()>& refresh) {
  if (LoadPrefs(hooks_.prefs).IconVersion() == setup_.version) return;
  auto refresh_bundle = [this]() -> Status {
    auto bundle = setup_.bundle_path();
    if (!bundle) return bundle.error();
    return RefreshBundle(*bundle, setup_.applications_dir);
  };
  // A program not started from a bundle (a development build) has no icon to refresh.
  if (!refresh && !setup_.bundle_path()) return;
  if (Status st = refresh ? refresh() : refresh_bundle(); !st) {
    Logf("icon: refresh failed: %s", st.error().text().c_str());
    return;
  }
  // Recorded only after a refresh that worked, so a failed one is tried again at the next call.
  UpdatePrefs(hooks_.prefs, [this](AppPrefs& p) { p.SetIconVersion(setup_.version); });
}

}  // namespace orvy::shell
