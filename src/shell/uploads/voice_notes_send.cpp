// The page's side of a kept note: its view, and sending it as a message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/base64.h"
#include "common/random.h"
#include "core/escape.h"
#include "shell/uploads/uploads.h"
#include "shell/uploads/voice_notes.h"

namespace orvy::shell {

namespace {

std::string WaveformText(const media::VoiceNote& note) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(note.waveform.data()), note.waveform.size()));
}

// The note's bytes in a new file of its own; the name is never reused, so two sends of one
// note each upload their own copy. A file that was begun and failed is removed.
Status WriteCopy(const std::string& path, const std::vector<uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("create " + path + ": " + std::strerror(errno));
  auto failed = [&](const char* what, int fd_left) {
    Error e(std::string(what) + " " + path + ": " + std::strerror(errno));
    if (fd_left >= 0) ::close(fd_left);
    ::unlink(path.c_str());
    return e;
  };
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", fd);
    at += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failed("close", -1);
  return Ok();
}

}  // namespace

nlohmann::ordered_json VoiceNoteMade(const std::string& id, const media::VoiceNote& note) {
  nlohmann::ordered_json made;
  made["id"] = id;
  made["duration_ms"] = note.duration_ms;
  made["waveform"] = WaveformText(note);
  made["url"] = std::string(kVoiceNoteRoute) + id + ".webm";
  return made;
}

Result<std::string> SendVoiceNote(VoiceNotes& notes, const Uploads& uploads, const std::string& id,
                                  const std::string& channel, const ops::OutMessage& message) {
  std::shared_ptr<const media::VoiceNote> note = notes.Get(id);
  if (!note) return Error(kVoiceNoteGone);
  nlohmann::ordered_json voice;
  voice["duration_ms"] = note->duration_ms;
  voice["waveform"] = WaveformText(*note);
  std::string voice_text = voice.dump();

  if (uploads.dir().empty()) return Error("the voice message could not be staged: no cache folder");
  ORVY_TRY(MakePrivateFolder(uploads.dir()));
  if (Status own = CheckUploadsFolder(uploads.dir()); !own.ok()) {
    return Wrap("the voice message could not be staged", own.error());
  }
  auto tail = RandomHex(4);
  if (!tail.ok()) return tail.error();
  // The start-up sweep would take the copy for a leftover of an earlier run.
  uploads.WaitSwept();
  std::string path = (std::filesystem::path(uploads.dir()) / ("voice-" + id + "-" + *tail + ".webm")).string();
  ORVY_TRY(WriteCopy(path, note->data));
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};

  std::map<std::string, std::string> fields = ops::Fields(message);
  fields["content"] = "";
  fields["voice"] = voice_text;
  std::vector<core::FormFile> files{{"files", "voice-message.webm", "audio/webm", path}};
  auto answer = uploads.PostForm("/api/v1/channels/" + core::EscapePathSegment(channel) + "/messages", fields, files);
  if (!answer.ok()) return answer.error();
  notes.Drop(id);
  return answer;
}

}  // namespace orvy::shell
