#include "shell/app.h"

#include <chrono>

#include "common/log.h"
#include "common/startup_marks.h"
#include "common/random.h"
#include "common/text.h"
#include "common/version.h"
#include "core/build_settings.h"
#include "core/http_stream.h"
#include "core/json.h"
#include "media/share/lazy_capture.h"
#include "media/share/native_capture_portal.h"
#include "media/share/native_capture_x11.h"
#include "media/share/share_side.h"
#include "media/audio/chosen_chords.h"
#include "media/audio/voice_audio.h"
#include "platform/capture/capture_choice.h"
#include "platform/capture/pipewire_screen.h"
#include "platform/capture/x11_grab.h"
#include "platform/input_idle.h"
#include "platform/portal_shortcuts.h"
#include "platform/pulse_audio.h"
#include "platform/reveal.h"
#include "platform/x11_input.h"
#include "shell/launch.h"
#include "shell/ops/gif_client.h"
#include "shell/desktop/paths.h"

namespace orvy::shell {

namespace {

int64_t SystemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A server file's body as the local file route reads it.
class OpenAnswerSource final : public platform::ByteSource {
 public:
  explicit OpenAnswerSource(std::unique_ptr<http::OpenAnswer> answer) : answer_(std::move(answer)) {}
  ~OpenAnswerSource() override { answer_->Close(); }
  Result<size_t> Read(char* buf, size_t size) override { return answer_->Read(std::span<char>(buf, size)); }
  void Close() override { answer_->Close(); }

 private:
  std::unique_ptr<http::OpenAnswer> answer_;
};

Result<FileAnswer> OpenServerFile(core::Core& core, const std::string& target) {
  auto opened = core.OpenFile(target);
  if (!opened.ok()) return opened.error();
  FileAnswer a;
  a.status = (*opened)->status();
  for (const auto& h : (*opened)->headers()) a.headers.Add(h.name, h.value);
  a.body = std::make_shared<OpenAnswerSource>(std::move(*opened));
  return a;
}

core::Getenv EnvOf(const core::CoreOptions& o) {
  if (o.getenv) return o.getenv;
  return [](const char* name) -> const char* { return std::getenv(name); };
}

}  // namespace

App::App(AppDeps deps, std::shared_ptr<platform::EventQueue> events)
    : ops_([&] {
        const Operations* ops = deps.operations != nullptr ? deps.operations : &PageOperations();
        MarkStartup("app: page operations");
        return ops;
      }()),
      now_ns_(deps.now_ns ? std::move(deps.now_ns) : SystemNowNs),
      since_input_(deps.since_input ? std::move(deps.since_input) : platform::SinceInput),
      events_(events ? std::move(events) : std::make_shared<platform::EventQueue>()),
      core_([&] {
        core::CoreOptions o = deps.core;
        o.emit = [this](const std::string& name, const core::Json& value) { EmitEvent(name, value); };
        auto core = std::make_unique<core::Core>(std::move(o));
        MarkStartup("app: core");
        return core;
      }()),
      analytics_([&] {
        auto analytics = deps.analytics ? std::move(deps.analytics) : StartAnalytics(EnvOf(deps.core));
        MarkStartup("app: analytics");
        return analytics;
      }()),
      updates_(Updates::Hooks{
          .emit = [this](const std::string& name, const Json& value) { EmitEvent(name, value); },
          .prefs = PrefsFile{[this] { return core_->LoadAppPrefs(); },
                             [this](std::string_view bytes) { core_->SaveAppPrefs(bytes); }},
          .channel = [this] { return engine_->Channel(); },
          .window = [this] { return WindowUseNow(); },
          .notify = [this](const std::string& title,
                           const std::string& body) { return PostNotification(title, body, "", ""); },
          .go = [this](std::function<void()> fn) { Go(std::move(fn)); },
          .launch = {},
          .release_claim = [this] {
            if (auto claim = std::atomic_load(&instance_)) claim->Release();
          },
          .reclaim = [this] {
            if (auto claim = std::atomic_load(&instance_)) claim->Reclaim();
          },
          .quit = [this] {
            platform::Desktop* d = desktop_.load();
            if (d == nullptr) return false;
            d->Quit();
            return true;
          },
          .exit = {},
      },
               UpdaterSetup{},
               // The idle rule measures from the window's unfocused time: the same clock.
               Updates::Timing{.now_ns = [this] { return now_ns_(); }, .sleep = {}}),
      uploads_(UploadsDir(EnvOf(deps.core)),
               [this](const std::string& id, const std::string& phase, int64_t done, int64_t total) {
                 UploadProgress(id, phase, done, total);
               },
               Uploads::Hooks{[this](const CancelPtr& cancel, std::string_view path,
                                     const std::map<std::string, std::string>& fields,
                                     const std::vector<core::FormFile>& files, const core::ProgressWriter& progress) {
                                return core_->PostFiles(cancel, path, fields, files, progress);
                              },
                              deps.converter, nullptr}),
      open_file_(std::move(deps.open_file)),
      follow_(std::make_shared<Follower>(Follower::Deps{
          deps.awake ? std::move(deps.awake) : std::shared_ptr<platform::AwakeInhibitor>(platform::NewSessionInhibitor()),
          [this] { return MainWindowShown(); }, nullptr})),
      watchers_(deps.watchers ? std::move(deps.watchers) : DesktopWatchers(follow_, ActivityOf(deps))) {
  MarkStartup("app: services");
  core_->SetReleaseHook([this](const std::string& version) { updates_.NoticeRelease(version); });
  if (!open_file_) open_file_ = [this](const std::string& target) { return OpenServerFile(*core_, target); };
  unfocused_at_ = now_ns_();
  browser_wait_ = deps.browser_wait;
  ops_ctx_.core = core_.get();
  ops_ctx_.open_external = [this](const std::string& url) -> Status {
    platform::Desktop* d = desktop_.load();
    if (d == nullptr) return Error("the app is not ready yet");
    return d->OpenExternal(url);
  };
  ops_ctx_.save_file = [this](const platform::SaveDialogOptions& options) -> Result<std::string> {
    platform::Desktop* d = desktop_.load();
    if (d == nullptr) return Error("the app is not ready yet");
    return d->SaveFile(options);
  };
  ops_ctx_.log_path = LogPath(EnvOf(deps.core));
  ops_ctx_.analytics = analytics_.get();
  ops_ctx_.reveal_file = deps.reveal_file ? std::move(deps.reveal_file) : platform::RevealFile;
  ops_ctx_.leave_voice = [this] { engine_->Leave(); };
  ops_ctx_.gif = std::make_shared<ops::GifClient>(
      ops::GifClient::Options{.base = deps.gif_api_base.empty() ? std::string(core::kGifApiBase) : deps.gif_api_base});
  ops_ctx_.go = [this](std::function<void()> fn) { Go(std::move(fn)); };
  ops_ctx_.new_window_key = &App::NewWindowKey;
  ops_ctx_.game_exe = [this] { return GameExe(); };
  ops_ctx_.open_sheet = [this](const std::string& key, const std::string& url) {
    if (platform::Desktop* d = desktop_.load()) d->Sheets().Open(key, url);
  };
  ops_ctx_.close_sheet = [this](const std::string& key) {
    if (platform::Desktop* d = desktop_.load()) d->Sheets().Close(key);
  };
  Go([this] { uploads_.SweepLeftovers(); });
  InitVoice(std::move(deps.engine));
  MarkStartup("app: engine");
  FollowEngine(*engine_, follow_);
  StartDesktop(std::move(deps.notifier));
  watchers_->Start();
}

App::~App() {
  // The watchers tell the Core and the page.
  watchers_->Stop();
  // The updater's tick looks at the engine and the window.
  updates_.Stop();
  // The engine's hooks may keep the follower; its thread looks at App.
  follow_->Stop();
  // No click starts a task once the tasks are waited for, and no late notification makes
  // a notifier now.
  std::call_once(notifier_once_, [] {});
  notifier_.reset();
  // The engine's tasks end here, while the hub, the previews and the Core they feed exist.
  core_->SetVoiceFrameHook({});
  core_->SetGatewayHooks({}, {});
  engine_.reset();
  media_.reset();
  WaitForTasks();
}

WindowUse App::WindowUseNow() {
  WindowUse use;
  use.focused = focused_.load();
  use.unfocused_at_ns = unfocused_at_.load();
  if (platform::Window* w = main_win_.load()) {
    use.visible = w->Visible();
    use.minimised = w->Minimised();
  }
  use.since_input_s = since_input_();
  return use;
}

void App::SetInstance(std::shared_ptr<platform::Instance> instance) { std::atomic_store(&instance_, std::move(instance)); }

PrefsFile App::prefs() {
  return PrefsFile{[this] { return core_->LoadAppPrefs(); },
                   [this](std::string_view bytes) { core_->SaveAppPrefs(bytes); }};
}

ActivityDeps App::ActivityOf(AppDeps& deps) {
  ActivityDeps a;
  a.since_input = [this] { return since_input_(); };
  a.set_presence = [this](const std::string& status) { core_->SetPresence(status); };
  a.finder = deps.game_finder ? std::move(deps.game_finder) : [this] {
    return platform::NewX11GameFinder([this](std::function<void()> fn) {
      platform::Desktop* d = desktop_.load();
      return d != nullptr && d->RunOnMain(std::move(fn));
    });
  };
  a.game.share_activity = [this] { return LoadPrefs(prefs()).ShareActivity(); };
  a.game.played = [this](const Playing& playing) { SetPlaying(playing); };
  a.game.set_activity = [this](const std::string& name, const std::string& icon) { core_->SetActivity(name, icon); };
  a.ticker = std::move(deps.ticker);
  return a;
}

void App::SetPlaying(Playing playing) {
  {
    std::lock_guard lock(mu_);
    playing_ = std::move(playing);
  }
  if (has_desktop_.load()) EmitEvent("activity:game", RunningGame());
}

Json App::RunningGame() {
  std::lock_guard lock(mu_);
  return playing_.exe.empty() ? Json(nullptr) : GameJson(playing_.game);
}

std::string App::GameExe() {
  std::lock_guard lock(mu_);
  return playing_.exe;
}

Json App::ResetBroadcast() {
  Json out;
  {
    std::lock_guard lock(mu_);
    broadcast_ = BroadcastState{};
    const BroadcastState& b = broadcast_;
    out = Json{{"installed", b.installed}, {"running", b.running}, {"cleaning", b.cleaning},
               {"mic", b.mic},             {"on_its_mic", b.on_its_mic}, {"cleaned", b.cleaned}};
  }
  // No other program cleans the microphone: the engine's own suppression stays in charge.
  engine_->SetMicCleaned(false);
  return out;
}

void App::Go(std::function<void()> fn) { tasks_.Start(std::move(fn)); }

void App::WaitForTasks() { tasks_.JoinAll(); }

// ---- The bound service

Result<std::string> App::Call(const std::string& op, const Json& args) {
  const Operation* fn = ops_->Find(op);
  Result<std::string> answer = fn == nullptr ? Result<std::string>(Error("unknown operation " + Quote(op)))
                                             : (*fn)(*this, args);
  // The page has loaded and had its first answer: as far as a build that dies while it
  // starts can never get. A build on trial now takes the installed one's place, on a task,
  // and the game watcher takes its first look, which the window's opening did not wait for.
  if (!answered_.exchange(true)) {
    Go([this] { updates_.ProvedItself(); });
    watchers_->WakeActivity();
  }
  return answer;
}

// ---- Events and links

void App::EmitEvent(const std::string& name, const Json& value) {
  if (!has_desktop_.load()) return;
  events_->Push(name, JsonText(value));
}

void App::HandleDeepLink(std::string_view link) {
  DeepLink parsed = ParseDeepLink(link);
  switch (parsed.kind) {
    case DeepLink::Kind::ignored:
      return;
    case DeepLink::Kind::update:
      Go([this] { updates_.InstallFromNotice(); });
      return;
    case DeepLink::Kind::app:
    case DeepLink::Kind::invite: {
      bool app = parsed.kind == DeepLink::Kind::app;
      if (has_desktop_.load()) {
        EmitEvent(app ? "app:open" : "invite:open", Json{{app ? "id" : "code", parsed.value}});
        return;
      }
      std::lock_guard lock(mu_);
      (app ? pending_app_ : pending_invite_) = std::move(parsed.value);
      return;
    }
  }
}

Result<std::string> App::NewWindowKey() { return RandomHex(12); }

// ---- The desktop's side

void App::SetDesktop(platform::Desktop* desktop) {
  desktop_ = desktop;
  has_desktop_ = desktop != nullptr;
}

void App::SetMainWindow(platform::Window* window) { main_win_ = window; }

void App::DetachDesktop() {
  main_win_ = nullptr;
  desktop_ = nullptr;
  has_desktop_ = false;
}

bool App::MarkQuitting() {
  quitting_ = true;
  return true;
}

void App::OnSecondLaunch(const std::vector<std::string>& args) {
  ShowMain();
  for (const auto& link : SchemeLinks(args)) HandleDeepLink(link);
}

void App::SetFocused(bool focused) {
  focused_ = focused;
  if (!focused) unfocused_at_ = now_ns_();
}

void App::OnWindowFocus() {
  analytics_->SetActive(true);
  SetFocused(true);
}

void App::OnWindowBlur() {
  analytics_->SetActive(false);
  SetFocused(false);
}

bool App::HideInsteadOfClose() {
  if (quitting_.load()) return true;
  if (platform::Window* w = main_win_.load()) w->Hide();
  return false;
}

void App::OnWindowChanged() { watchers_->WindowChanged(); }

bool App::MainWindowShown() const {
  // The window's own atomics: the follower never reaches into the toolkit.
  platform::Window* w = main_win_.load();
  return w != nullptr && w->Visible() && !w->Minimised();
}

void App::InitVoice(media::EngineOptions options) {
  // This build's sound: the desktop's sound server, opened on first need (a device list, a
  // call, the microphone test); Linux asks no permission for the microphone. The global
  // keys listen on X11 while a chord is bound or recorded; in a Wayland session whose
  // desktop offers the GlobalShortcuts portal, the desktop holds the bound chords. Which of
  // the two (and below, which screen capture) is asked of the X server and the session bus
  // at the first binding or share, not while the window opens.
  if (!options.audio) {
    media::VoiceAudioOptions audio;
    audio.backend = platform::NewPulseAudio();
    audio.permission = std::make_shared<media::OpenMicPermission>();
    audio.input = media::InputHub::Make(platform::NewX11InputTap());
    audio.chords = std::make_shared<media::ChosenChords>(
        []() -> std::shared_ptr<media::ChordBinder> {
          if (!platform::UsePortal(platform::ThisSession(platform::kShortcutsPortal))) return nullptr;
          return platform::PortalShortcuts::Make();
        },
        audio.input);
    options.audio = media::MakeVoiceAudio(std::move(audio));
  }
  // Sharing over the capture bridge: the X11 screen and windows, or in a Wayland session
  // what the desktop portal offers, their sound from the sound server, and the first
  // Video4Linux2 camera.
  if (!options.share) {
    auto native = std::make_shared<media::LazyCapture>([]() -> std::shared_ptr<media::CameraShareNative> {
      if (platform::UsePortal(platform::ThisSession(platform::kScreenCastPortal))) {
        return std::make_shared<media::NativeCapturePortal>(platform::OpenPortalScreen());
      }
      return std::make_shared<media::NativeCaptureX11>("", platform::OpenX11Screen());
    });
    media::ShareSideOptions share;
    share.bridge = media::CaptureBridge::Create(native);
    native->Connect(media::BridgeSink(share.bridge));
    native->ConnectCamera(media::BridgeCameraSink(share.bridge));
    options.share = media::MakeShareSide(std::move(share));
  }
  media_ = media::NewEngine([this](const std::string& op, const Json& value) { return core_->GatewaySend(op, value); },
                            [this](const std::string& name, const Json& value) { RelayVoiceEvent(name, value); },
                            std::move(options));
  engine_ = EngineOf(media_);
  ops_ctx_.engine = engine_.get();
  ops_ctx_.previews = &previews_;
  media_->SetReporter([this](int level, const std::string& line, const Json& properties) {
    analytics_->Log(level, line, properties);
  });
  media_->SetCounter([this](const std::string& name, const Json& properties) { analytics_->Event(name, properties); });
  // The gateway's hooks hold the engine only while they run: App owns it and lets it go
  // (joining its threads) while everything its hooks reach is still there.
  std::weak_ptr<media::Engine> weak = media_;
  core_->SetVoiceFrameHook([weak](const std::string& type, const Json& data) {
    if (auto engine = weak.lock()) engine->HandleFrame(type, data);
  });
  media_->share().SetSharePictureSink([this](const std::optional<std::vector<uint8_t>>& picture) {
    PublishSharePreview(previews_, *core_, picture);
  });
  media_->SetGatewayReady([this] { return core_->GatewayReady(); });
  core_->SetGatewayHooks(
      [weak] {
        if (auto engine = weak.lock()) engine->Reconnected();
      },
      [weak] {
        if (auto engine = weak.lock()) engine->Restarting();
      });
  // A missing file or one that does not decode leaves the engine on its defaults, without
  // a word: the next change of the settings writes a good file.
  std::optional<std::string> saved = core_->LoadVoiceSettings();
  if (!saved) return;
  Result<media::VoiceSettings> settings = media::DecodeVoiceSettings(*saved);
  if (!settings.ok()) return;
  media_->ApplySettings(*settings);
}

void App::RelayVoiceEvent(const std::string& name, const Json& value) {
  if (name != "share:h264") {
    EmitEvent(name, value);
    return;
  }
  if (!value.is_object()) return;
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  std::string_view data;
  auto it = value.find("data");
  if (it != value.end() && it->is_binary()) {
    const auto& bytes = it->get_binary();
    data = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  frames_.Push(text("user_id"), data, number("seq"), number("at"));
}

void App::UploadProgress(const std::string& id, const std::string& phase, int64_t done, int64_t total) {
  EmitEvent("upload:progress", Json{{"id", id}, {"phase", phase}, {"done", done}, {"total", total}});
}

platform::Middleware App::Assets() {
  return LocalRouteChain(LocalRoutes{&frames_, open_file_, &uploads_, &voice_notes_});
}

void App::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    Logf("orvy %s shutting down", std::string(kVersion).c_str());
    updates_.Stop();
    // First the page's long work gives up, so that its threads are free by the time the
    // desktop stops them.
    core_->CancelWork();
    uploads_.CancelAll();
    CloseSteps();
    media_->Close();
    // Before the desktop frees the window the follower looks at; the presence and game
    // watchers tell the Core and read the preferences, and App outlives the process.
    follow_->Stop();
    watchers_->Stop();
    core_->StopGateway();
    // The service hears the gateway's close before the process goes, or the user stays
    // present there until its own time-out; the close itself waits a second at most.
    if (!core_->WaitForGatewayEnd(std::chrono::seconds(2))) Logf("gateway: not closed in time; quitting anyway");
    analytics_->Close();
    Logf("orvy %s shut down", std::string(kVersion).c_str());
  });
}

}  // namespace orvy::shell
