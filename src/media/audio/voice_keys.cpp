// The global keys of VoiceAudio: push-to-talk (bound anew on every update, only in a call
// with the microphone on and mode "ptt"), the mute and deafen keys (always, rebound only
// when their chords change or an earlier try left them unbound), the war cry's key (in a
// sealed call with the microphone on, never doubling another key) and the chord recorder.
//
// Key events reach the bindings on the listener's thread. Push-to-talk acts there at once
// (the gate and "voice:ptt" take no engine lock); the mute and war-cry keys start a task
// per event, so the listener never waits for mu. No key event and no recorded chord is
// written to a log or an error: only the bound chords' own texts are.
#include <condition_variable>

#include "common/log.h"
#include "common/text.h"
#include "media/sides/engine_services.h"
#include "media/audio/key_names.h"
#include "media/audio/voice_audio.h"

namespace orvy::media {

namespace {

enum KeyAction { kToggleMute = 0, kToggleDeafen = 1, kMuteAndDeafen = 2 };
// The bindings' names, by action, for a desktop that holds the chords.
constexpr const char* kActionNames[] = {"mute", "deafen", "mute-deafen"};

struct Binding {
  std::string chord;
  int action = 0;
};

}  // namespace

// One recording's result slot and cancel signal: the first text or cancel stays, and
// neither ever waits for the recorder.
struct VoiceAudio::RecordWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> text;  // "" for Escape
  bool canceled = false;

  void deliver(std::string t) {
    {
      std::lock_guard lock(mu);
      if (text || canceled) return;
      text = std::move(t);
    }
    cv.notify_all();
  }
  void cancel() {
    {
      std::lock_guard lock(mu);
      canceled = true;
    }
    cv.notify_all();
  }
  // The chord, or none for a cancel, a time-out or Escape.
  std::optional<std::string> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return text.has_value() || canceled; });
    if (text && !text->empty()) return text;
    return std::nullopt;
  }
};

Result<Hotkey> VoiceAudio::bind(const std::string& what, const std::string& chord, std::function<void(bool)> fn) {
  if (options_.chords) {
    if (Result<std::vector<std::string>> names = ChordKeys(chord); !names.ok()) return names.error();
    return options_.chords->bind(what, chord, std::move(fn));
  }
  if (!options_.input) {
    if (Result<std::vector<std::string>> names = ChordKeys(chord); !names.ok()) return names.error();
    return Error(kNoListener);
  }
  return RegisterChord(*options_.input, chord, std::move(fn));
}

bool VoiceAudio::PTTActive() {
  std::lock_guard keys(keys_mu_);
  return static_cast<bool>(ptt_);
}

void VoiceAudio::updatePTT() {
  std::lock_guard keys(keys_mu_);
  if (s_.closed()) {
    dropKeys();
    return;
  }
  bool wanted = false;
  std::string chord;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    wanted = !f.channel_id.empty() && mic_on_ && f.settings.mode == "ptt";
    chord = f.settings.ptt_key;
  }
  ptt_.stop();
  // A chord held while it is bound anew (or let go) never sees its release: the page hears
  // of it here, or it would show the key down until the next press.
  if (gate_.setPTTHeld(false)) s_.emit("voice:ptt", Json{{"held", false}});
  if (wanted) {
    Result<Hotkey> made = bind("push-to-talk", chord, [this](bool held) {
      gate_.setPTTHeld(held);
      s_.emit("voice:ptt", Json{{"held", held}});
    });
    if (made.ok()) {
      ptt_ = std::move(*made);
    } else if (made.error().is(ErrorKind::input_permission)) {
      s_.emit("voice:ptt_permission", Json::object());
    } else {
      s_.emitError(made.error().wrap("push-to-talk key " + chord));
    }
  }
  updateMuteKeysLocked();
  updateWarCryKeyLocked();
}

void VoiceAudio::updateMuteKeysLocked() {
  std::vector<Binding> bindings;
  {
    std::lock_guard lock(s_.mu());
    std::string mute(TrimSpace(s_.fields().settings.mute_key));
    std::string deafen(TrimSpace(s_.fields().settings.deafen_key));
    if (!mute.empty() && SameCombo(mute, deafen)) {
      bindings.push_back({mute, kMuteAndDeafen});
    } else {
      if (!mute.empty()) bindings.push_back({mute, kToggleMute});
      if (!deafen.empty()) bindings.push_back({deafen, kToggleDeafen});
    }
  }
  // One line per binding: a chord holds no line break.
  std::string text;
  for (const Binding& b : bindings) text += std::to_string(b.action) + " " + b.chord + "\n";
  if (text == mute_keys_on_ && (bindings.empty() || !mute_keys_.empty())) return;
  for (Hotkey& h : mute_keys_) h.stop();
  mute_keys_.clear();
  mute_keys_on_ = text;
  for (const Binding& b : bindings) {
    Result<Hotkey> made = bind(kActionNames[b.action], b.chord, [this, action = b.action](bool on) {
      if (on && !s_.closed()) s_.go([this, action] { keyAction(action); });
    });
    if (made.ok()) {
      mute_keys_.push_back(std::move(*made));
    } else if (made.error().is(ErrorKind::input_permission)) {
      s_.emit("voice:ptt_permission", Json::object());
    } else {
      s_.emitError(made.error().wrap("mute key " + b.chord));
    }
  }
}

void VoiceAudio::keyAction(int action) {
  bool muted = false, deaf = false, recording = false;
  {
    std::lock_guard lock(s_.mu());
    muted = self_mute_;
    deaf = self_deaf_;
    recording = record_cancel_ != nullptr;
  }
  if (recording) return;
  switch (action) {
    case kToggleMute:
      SetMute(!muted);
      break;
    case kToggleDeafen:
      SetDeafen(!deaf);
      break;
    case kMuteAndDeafen:
      if (deaf) {
        SetMute(false);
      } else {
        SetDeafen(true);
      }
      break;
  }
}

void VoiceAudio::updateWarCryKeyLocked() {
  std::string key;
  bool active = false, held = false;
  {
    std::lock_guard lock(s_.mu());
    const CallFields& f = s_.fields();
    key = std::string(TrimSpace(f.settings.war_cry_key));
    active = !key.empty() && !f.channel_id.empty() && mic_on_ && !s_.crypt().Plain();
    // The war cry's key never doubles another key.
    if (active && ((f.settings.mode == "ptt" && SameCombo(key, f.settings.ptt_key)) ||
                   SameCombo(key, f.settings.mute_key) || SameCombo(key, f.settings.deafen_key))) {
      active = false;
    }
    held = cry_.held;
  }
  std::string wanted = active ? key : "";
  if (wanted == cry_key_on_ && (wanted.empty() || cry_key_)) return;
  cry_key_.stop();
  cry_key_on_ = wanted;
  if (held) s_.go([this] { (void)warCryUpdate(CryCause::key_dropped, false); });
  if (!active) return;
  Result<Hotkey> made = bind("war-cry", key, [this](bool down) {
    if (!s_.closed()) s_.go([this, down] { warCryKey(down); });
  });
  if (made.ok()) {
    cry_key_ = std::move(*made);
  } else if (made.error().is(ErrorKind::input_permission)) {
    s_.emit("voice:ptt_permission", Json::object());
  } else {
    Logf("media: war cry key %s: %s", Escape(key).c_str(), Escape(made.error().text()).c_str());
    s_.emitError(made.error().wrap("Dada key " + key));
  }
}

void VoiceAudio::dropKeys() {
  ptt_.stop();
  for (Hotkey& h : mute_keys_) h.stop();
  mute_keys_.clear();
  mute_keys_on_.clear();
  cry_key_.stop();
  cry_key_on_.clear();
  if (gate_.setPTTHeld(false)) s_.emit("voice:ptt", Json{{"held", false}});
}

Result<std::string> VoiceAudio::recordChord() {
  auto wait = std::make_shared<RecordWait>();
  std::shared_ptr<RecordWait> older;
  {
    std::lock_guard lock(s_.mu());
    older = std::exchange(record_cancel_, wait);
  }
  if (older) older->cancel();
  auto forget = [&] {
    std::lock_guard lock(s_.mu());
    if (record_cancel_ == wait) record_cancel_.reset();
  };
  Result<InputHub::Unsubscribe> stop = Error(kNoListener);
  if (options_.input) {
    // The recorder is the listener thread's alone: the hub runs one subscriber's callback
    // at a time.
    auto recorder = std::make_shared<ChordRecorder>();
    stop = options_.input->subscribe([wait, recorder](const std::string& name, bool down) {
      if (std::optional<std::string> text = recorder->feed(name, down)) wait->deliver(std::move(*text));
    });
  }
  if (!stop.ok()) {
    forget();
    return stop.error();
  }
  StopFn timer = s_.after(kRecordLimit, [wait] { wait->cancel(); });
  std::optional<std::string> chord = wait->wait();
  timer();
  (*stop)();
  forget();
  if (!chord) return Error(kCanceled, ErrorKind::canceled);
  return *chord;
}

void VoiceAudio::CancelPTTRecord() {
  std::shared_ptr<RecordWait> running;
  {
    std::lock_guard lock(s_.mu());
    running = std::move(record_cancel_);
    record_cancel_.reset();
  }
  if (running) running->cancel();
}

}  // namespace orvy::media
