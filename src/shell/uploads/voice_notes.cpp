/*
 * Holds finished recordings in a mutex-guarded map and serves them to the page. A note enters
 * under a fresh random id and is handed out as a shared pointer, so a reader that has it can
 * finish after the map lets it go. It leaves by an explicit drop or by the sweep that each Keep
 * runs.
 */
#include "shell/uploads/voice_notes.h"

#include "common/random.h"
#include "shell/updates/progress.h"

namespace orvy::shell {

namespace {

constexpr int64_t kKeptNs = int64_t{3600} * 1'000'000'000;

}  // namespace

VoiceNotes::VoiceNotes(std::function<int64_t()> now_ns) : now_ns_(now_ns ? std::move(now_ns) : SteadyNowNs) {}

Result<std::string> VoiceNotes::Keep(media::VoiceNote note) {
  auto id = RandomHex(12);
  if (!id.ok()) return id.error();
  auto held = std::make_shared<const media::VoiceNote>(std::move(note));
  int64_t now = now_ns_();
  std::lock_guard lock(mu_);
  // The comparison is strict: a note aged exactly 3600 seconds stays. Nothing else expires notes,
  // so an old one remains readable until the next Keep.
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
  id.remove_prefix(std::string_view(kVoiceNoteRoute).size());
  if (id.ends_with(".webm")) id.remove_suffix(5);
  std::shared_ptr<const media::VoiceNote> note = Get(std::string(id));
  if (!note) return responder.Finish(platform::HttpError(404, kVoiceNoteGone));
  std::string_view bytes(reinterpret_cast<const char*>(note->data.data()), note->data.size());
  // The view only borrows the note's bytes, so the owning pointer goes along with it.
  platform::HttpResponse r = platform::ServeContent(request, bytes, "audio/webm", note);
  r.headers.Set("Cache-Control", "no-store");
  responder.Finish(std::move(r));
}

}  // namespace orvy::shell
