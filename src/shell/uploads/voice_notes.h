// Recorded voice notes held in memory under random ids until the user sends or discards
// them: the page plays one back through the local route "/orvy/voicenote/<id>.webm" and
// sends it as a message with the file attached.
//
// Locks: mu_ guards by_id_ and is held only for the map's own work, never while a note is
// served or sent; a route or a send holds the note itself, so a discard meanwhile cuts
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "media/base/engine_values.h"
#include "platform/http.h"
#include "shell/ops/out_message.h"

namespace orvy::shell {

class Uploads;

inline constexpr const char* kVoiceNoteGone = "the voice message is gone";
inline constexpr const char* kVoiceNoteRoute = "/orvy/voicenote/";

class VoiceNotes {
 public:
  // Nanoseconds; the steady clock when empty.
  explicit VoiceNotes(std::function<int64_t()> now_ns = {});

  // Draws the id, then lets go of notes kept more than an hour ago and holds this one.
  Result<std::string> Keep(media::VoiceNote note);
  // The held note or null; its age is not looked at.
  std::shared_ptr<const media::VoiceNote> Get(const std::string& id) const;
  // An unknown id is no error.
  void Drop(const std::string& id);

  // The route: GET and HEAD of "/orvy/voicenote/<id>[.webm]", with ranges and conditions.
  void ServeHTTP(const platform::HttpRequest& request, platform::Responder& responder) const;

 private:
  struct Held {
    std::shared_ptr<const media::VoiceNote> note;
    int64_t at = 0;
  };
  const std::function<int64_t()> now_ns_;
  mutable std::mutex mu_;  // guards by_id_; a leaf
  std::map<std::string, Held> by_id_;
};

// The page's view of a kept note: "id", "duration_ms", "waveform" (standard base64), "url".
nlohmann::ordered_json VoiceNoteMade(const std::string& id, const media::VoiceNote& note);

// Sends the note as a message of `channel`: the message's form fields with "content" empty
// and "voice" = {"duration_ms","waveform"}, and the note as one file part, posted through
// the registry's post. A copy of its own goes to the uploads folder for the upload and is
// removed whatever happens; the note is let go only when the service took it.
Result<std::string> SendVoiceNote(VoiceNotes& notes, const Uploads& uploads, const std::string& id,
                                  const std::string& channel, const ops::OutMessage& message);

}  // namespace orvy::shell
