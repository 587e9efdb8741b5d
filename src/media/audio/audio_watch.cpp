// The device watchdog: every 2 s while a call or the microphone test runs, devices that
// stopped are opened again after two ticks in a row, and a chosen device that was missing
// is moved back to once it is listed again.
#include "common/log.h"
#include "common/text.h"
#include "media/sides/engine_services.h"
#include "media/audio/voice_audio.h"

namespace orvy::media {

void VoiceAudio::watchAudio() {
  bool down = false;
  std::string last_error;
  while (s_.pause(kWatchEvery)) watchTick(down, last_error);
}

void VoiceAudio::watchTick(bool& down, std::string& last_error) {
  std::shared_ptr<AudioIO> io;
  bool active = false, need_capture = false;
  {
    std::lock_guard lock(s_.mu());
    io = audio_;
    active = (!s_.fields().channel_id.empty() || mic_test_) && io;
    need_capture = mic_on_ || mic_test_;
  }
  bool was_down = down;
  down = active && !io->running(need_capture);
  if (down && was_down) {
    Status st = startAudio();
    if (!st.ok()) {
      if (st.error().text() != last_error) {
        last_error = st.error().text();
        Logf("media: the microphone or speakers stopped and do not open again: %s", Escape(last_error).c_str());
      }
    } else {
      LogLine("media: the microphone or speakers had stopped; opened them again");
      last_error.clear();
    }
    // A further attempt needs two more failing ticks.
    down = false;
    return;
  }
  if (active && !down && io->returned() && startAudio().ok()) {
    LogLine("media: the microphone or speakers picked in settings are back; opened them again");
  }
}

}  // namespace orvy::media
