// The page operations of voice notes: the engine records, the shell keeps the finished note
// for playing back and sends it when the user does.
#include "shell/app.h"
#include "shell/operations.h"
#include "shell/uploads/voice_notes.h"

namespace orvy::shell {

void AddVoiceNoteOperations(Operations& ops) {
  ops.Add("VoiceNoteStart", [](App& app, const Json& args) -> Result<std::string> {
    // The argument count is checked before the engine is touched, so a malformed call starts no
    // recording.
    ORVY_TRY(WantArgs("VoiceNoteStart", args, 0));
    ORVY_TRY(app.engine().StartVoiceNote());
    return std::string();
  });
  ops.Add("VoiceNoteStop", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("VoiceNoteStop", args, 0));
    auto note = app.engine().StopVoiceNote();
    if (!note.ok()) return note.error();
    // Built before the move below takes the note away. It copies just the duration and waveform,
    // the two members VoiceNoteMade reads, and leaves the first member empty so the recording
    // isn't duplicated.
    media::VoiceNote view{{}, note->duration_ms, note->waveform};
    auto id = app.voice_notes().Keep(std::move(*note));
    if (!id.ok()) return id.error();
    return JsonText(VoiceNoteMade(*id, view));
  });
  ops.Add("VoiceNoteCancel", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("VoiceNoteCancel", args, 0));
    app.engine().CancelVoiceNote();
    return std::string();
  });
  ops.Add("VoiceNoteDiscard", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("VoiceNoteDiscard", args, 1));
    auto id = TextArg("VoiceNoteDiscard", args, 0);
    if (!id.ok()) return id.error();
    // Drop ignores an unknown id, so discarding twice, or after a successful send, still succeeds.
    app.voice_notes().Drop(*id);
    return std::string();
  });
  ops.Add("VoiceNoteSend", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("VoiceNoteSend", args, 3));
    auto id = ops::ReadArg<std::string>("VoiceNoteSend", args, 0, "id");
    if (!id.ok()) return id.error();
    auto channel = ops::ReadArg<std::string>("VoiceNoteSend", args, 1, "channel");
    if (!channel.ok()) return channel.error();
    auto message = ops::ReadArg<ops::OutMessage>("VoiceNoteSend", args, 2, "message");
    if (!message.ok()) return message.error();
    // All three arguments have been read by now, so a bad one fails before any copy is written. On
    // an error the note stays kept, and the page can send again with the same id.
    return SendVoiceNote(app.voice_notes(), app.uploads(), *id, *channel, *message);
  });
}

}  // namespace orvy::shell
