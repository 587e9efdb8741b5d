/*
 * Gives the answers of the absent sides that need an error text or a look at the current channel.
 * Where a call depends on being in a voice channel, that is checked first, so the user hears of
 * their own mistake before hearing that the build lacks the feature. The factories at the end hand
 * each side out behind its interface.
 */
#include "media/sides/absent_sides.h"

#include "media/sides/engine_services.h"

namespace orvy::media {

namespace {

// The caller's text brings its own verb or colon: "global keys are" and "screen capture:" both
// read on into "not available in this build".
Error Missing(const char* what) { return Error(std::string(what) + " not available in this build"); }

}  // namespace

Result<std::unique_ptr<VoiceDecoder>> AbsentAudio::newOpusDecoder(int) { return Missing("audio: Opus decoding is"); }
Result<std::string> AbsentAudio::RecordPTTKey() { return Missing("global keys are"); }
Result<std::string> AbsentAudio::RecordWarCryKey() { return Missing("global keys are"); }

Status AbsentAudio::SetMic(const std::string& channel_id, bool) {
  std::string current = s_.Channel();
  // The empty test is needed because outside a call the current channel is empty too, and the two
  // would match. In the right call the answer is Ok for on and off alike, though no microphone
  // opens.
  if (channel_id.empty() || channel_id != current) return Error("not in that call");
  return Ok();
}

Status AbsentAudio::StartMicTest() {
  if (!s_.Channel().empty()) return Error("already in a voice channel — the live meter shows your mic");
  return Missing("audio devices are");
}

Status AbsentAudio::StartVoiceNote() { return Missing("voice messages are"); }
// StartVoiceNote never succeeds here, so there is never a recording to stop.
Result<VoiceNote> AbsentAudio::StopVoiceNote() { return Error("no voice message is being recorded"); }

Status AbsentAudio::WarCryArm(const std::string&, const std::vector<std::string>&) {
  return WarCryError("war_cry_not_in_voice", "join a voice room of that server to use Dada");
}

Status AbsentAudio::WarCrySet(bool on) {
  // Switching off succeeds, as nothing can be on.
  if (!on) return Ok();
  return WarCryError("war_cry_not_in_voice", "join a voice room of that server to use Dada");
}

Result<std::vector<ShareSource>> AbsentShare::ShareSources() { return Missing("screen capture:"); }

Status AbsentShare::StartShare(const std::string&, const std::string&, int, int, bool) {
  if (s_.Channel().empty()) return Error("join a voice channel before sharing");
  return Missing("screen capture:");
}

Status AbsentShare::SetShareQuality(int, int) { return Error("you are not sharing"); }

Status AbsentShare::StartCamera() {
  if (s_.Channel().empty()) return Error("join a voice channel before turning the camera on");
  return Missing("camera:");
}

std::unique_ptr<AudioSide> MakeAbsentAudio(EngineServices& services) { return std::make_unique<AbsentAudio>(services); }
std::unique_ptr<ShareSide> MakeAbsentShare(EngineServices& services) { return std::make_unique<AbsentShare>(services); }

}  // namespace orvy::media
