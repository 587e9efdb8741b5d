/*
 * Turns the engine's small values into ordered JSON for output and reads a watched stream back
 * with type checks. Keys appear in the order they are added, so moving a line changes the written
 * order.
 */
#include "media/base/engine_values.h"

namespace orvy::media {

// The returned reference points into `j`, so finish adding keys before `j` is reassigned or
// destroyed. Adding with emplace_back does not look for duplicates.
Json::object_t& ObjectRoom(Json& j, size_t keys) {
  j = Json::object();
  Json::object_t& o = j.get_ref<Json::object_t&>();
  o.reserve(keys);
  return o;
}

Json ToJson(const Sound& s) {
  Json out;
  Json::object_t& o = ObjectRoom(out, 4);
  o.emplace_back("voice_kbps", s.voice_kbps);
  o.emplace_back("share_sound_kbps", s.share_sound_kbps);
  o.emplace_back("studio_kbps", s.studio_kbps);
  o.emplace_back("no_fec", s.no_fec);
  return out;
}

Json ToJson(const LayerSpec& l) { return Json{{"height", l.height}, {"fps", l.fps}}; }

Json ToJson(const WatchStream& w) { return Json{{"key", w.key}, {"lines", w.lines}}; }

// Null counts as missing and keeps the default, while a wrong type is an error; other keys are
// ignored.
Result<WatchStream> WatchStreamFromJson(const Json& j) {
  if (!j.is_object()) return Error("a watched stream must be an object");
  WatchStream w;
  if (auto it = j.find("key"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("a watched stream's \"key\" must be a string");
    w.key = it->get<std::string>();
  }
  if (auto it = j.find("lines"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error("a watched stream's \"lines\" must be an integer");
    w.lines = it->get<int>();
  }
  return w;
}

bool IsCameraKey(std::string_view key) {
  // The size check comes first because the subtraction would wrap for a key shorter than the
  // suffix, and substr would throw.
  return key.size() >= kCameraSuffix.size() && key.substr(key.size() - kCameraSuffix.size()) == kCameraSuffix;
}

Json ToJson(const AudioDevice& d) { return Json{{"name", d.name}, {"is_default", d.is_default}}; }

Json ToJson(const ShareSource& s) {
  Json j{{"id", s.id}, {"kind", s.kind}, {"title", s.title}};
  if (!s.app.empty()) j["app"] = s.app;
  j["width"] = s.width;
  j["height"] = s.height;
  if (!s.thumb.empty()) j["thumb"] = s.thumb;
  if (s.game) j["game"] = true;
  if (s.minimized) j["minimized"] = true;
  if (!s.icon.empty()) j["icon"] = s.icon;
  return j;
}

Error WarCryError(std::string code, std::string message) {
  return Error::Service(APIError{std::move(code), std::move(message), 0});
}

}  // namespace orvy::media
