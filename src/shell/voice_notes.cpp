/*
 * Keeps recorded notes in memory, serves them for playback and posts them as messages. Keep, Get
 * and Drop are the only code that touches the map, each under the mutex; serving and sending take
 * a shared pointer from Get and work without the lock. A send writes the note to a temporary file,
 * posts that file with the message's fields, removes it again, and drops the note only after the
 * post succeeded.
 */
#include "shell/voice_notes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/base64.h"
#include "common/random.h"
#include "core/escape.h"
#include "shell/uploads.h"

namespace orvy::shell {

namespace {

constexpr int64_t kKeptNs = int64_t{3600} * 1'000'000'000;

int64_t SystemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string WaveformText(const media::VoiceNote& note) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(note.waveform.data()), note.waveform.size()));
}

// The note's bytes in a new file of its own; the name is never reused, so two sends of one
// note each upload their own copy. A file that was begun and failed is removed.
Status WriteCopy(const std::string& path, const std::vector<uint8_t>& data) {
  // O_EXCL makes an existing name an error instead of overwriting it, O_NOFOLLOW refuses a symlink
  // as the last path element, and 0600 keeps other users out.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("create " + path + ": " + std::strerror(errno));
  auto failed = [&](const char* what, int fd_left) {
    // The message is built first because close and unlink may overwrite errno.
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
    // A write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at
    // 4096 with 5904 left.
    at += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close. The descriptor isn't closed a second
  // time, hence the -1.
  if (::close(fd) != 0) return failed("close", -1);
  return Ok();
}

}  // namespace

VoiceNotes::VoiceNotes(std::function<int64_t()> now_ns) : now_ns_(now_ns ? std::move(now_ns) : SystemNowNs) {}

Result<std::string> VoiceNotes::Keep(media::VoiceNote note) {
  auto id = RandomHex(12);
  if (!id.ok()) return id.error();
  auto held = std::make_shared<const media::VoiceNote>(std::move(note));
  // The clock is read before locking, so a caller's own clock function never runs under mu_.
  int64_t now = now_ns_();
  std::lock_guard lock(mu_);
  std::erase_if(by_id_, [now](const auto& entry) { return now - entry.second.at > kKeptNs; });
  by_id_[*id] = Held{std::move(held), now};
  return *id;
}

std::shared_ptr<const media::VoiceNote> VoiceNotes::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.note;
}

void VoiceNotes::Drop(const std::string& id) {
  std::lock_guard lock(mu_);
  by_id_.erase(id);
}

void VoiceNotes::ServeHTTP(const platform::HttpRequest& request, platform::Responder& responder) const {
  std::string_view id = request.path;
  // The prefix length is cut without a look at the text, so the path must begin with the route;
  // "/orvy/voicenote/ab12.webm" becomes "ab12".
  id.remove_prefix(std::string_view(kVoiceNoteRoute).size());
  if (id.ends_with(".webm")) id.remove_suffix(5);
  std::shared_ptr<const media::VoiceNote> note = Get(std::string(id));
  if (!note) return responder.Finish(platform::HttpError(404, kVoiceNoteGone));
  std::string_view bytes(reinterpret_cast<const char*>(note->data.data()), note->data.size());
  platform::HttpResponse r = platform::ServeContent(request, bytes, "audio/webm", note);
  r.headers.Set("Cache-Control", "no-store");
  responder.Finish(std::move(r));
}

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
  // This pointer keeps the bytes alive through the whole send, even if the page discards the note
  // meanwhile.
  std::shared_ptr<const media::VoiceNote> note = notes.Get(id);
  if (!note) return Error(kVoiceNoteGone);
  nlohmann::ordered_json voice;
  voice["duration_ms"] = note->duration_ms;
  voice["waveform"] = WaveformText(*note);
  std::string voice_text = voice.dump();

  if (uploads.dir().empty()) return Error("the voice message could not be staged: no cache folder");
  ORVY_TRY(MakePrivateFolder(uploads.dir()));
  auto tail = RandomHex(4);
  if (!tail.ok()) return tail.error();
  // The start-up sweep would take the copy for a leftover of an earlier run.
  uploads.WaitSwept();
  std::string path = (std::filesystem::path(uploads.dir()) / ("voice-" + id + "-" + *tail + ".webm")).string();
  ORVY_TRY(WriteCopy(path, note->data));
  // Declared only once the copy exists, so every later return unlinks it; WriteCopy cleans up
  // after its own failures.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};

  std::map<std::string, std::string> fields = ops::Fields(message);
  // Overwrites whatever content the message's fields carried.
  fields["content"] = "";
  fields["voice"] = voice_text;
  std::vector<core::FormFile> files{{"files", "voice-message.webm", "audio/webm", path}};
  auto answer = uploads.PostForm("/api/v1/channels/" + core::EscapePathSegment(channel) + "/messages", fields, files);
  if (!answer.ok()) return answer.error();
  notes.Drop(id);
  return answer;
}

}  // namespace orvy::shell
