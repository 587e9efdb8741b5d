/*
 * Turns the message object the page sends into an OutMessage, and an OutMessage into either the
 * service's JSON or the text fields of a multipart form. Read fills the struct key by key through
 * Field and Optional, and Within wraps a failure at each level, so a bad value in a nested record
 * is reported with the path to it. ToJson and Fields then decide from the struct alone which keys
 * go out.
 */
#include "shell/ops/out_message.h"

namespace orvy::shell::ops {

namespace {

// Reads one key of a record into `out`; a missing key leaves the empty value.
template <class T>
Status Field(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  Result<T> r = PageType<T>::Read(*it);
  if (!r.ok()) return Error("\"" + std::string(key) + "\" " + r.error().text());
  out = std::move(*r);
  return Ok();
}

// The same for a record inside the record: null or missing is "none".
template <class T>
Status Optional(const Json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // An empty object counts as given: "gif": {} sets a GifPick with empty texts and sizes of 0, and
  // ToJson then writes it.
  Result<T> r = PageType<T>::Read(*it);
  if (!r.ok()) return Error("\"" + std::string(key) + "\" " + r.error().text());
  out = std::move(*r);
  return Ok();
}

// A gif whose width cannot be read ends as: must be an OutMessage: "gif" must be a GifPick:
// "width" and then the reader's own text.
Error Within(std::string_view what, const Error& inner) {
  return Error("must be " + std::string(what) + ": " + inner.text());
}

}  // namespace

Json ToJson(const GifPick& g) {
  return Json{{"url", g.url},       {"mp4", g.mp4},       {"webp", g.webp},
              {"width", g.width},   {"height", g.height}, {"title", g.title}};
}

Json ToJson(const OutPoll& p) {
  Json out = {{"options", p.options.empty() ? Json::array() : Json(p.options)}};
  if (p.multi) out["multi"] = true;
  return out;
}

Json ToJson(const OutMessage& m) {
  // Json keeps its keys in the order they are added, so the order of these statements is the key
  // order the service gets.
  Json out = {{"content", m.content}};
  if (m.gif) out["gif"] = ToJson(*m.gif);
  if (m.poll) out["poll"] = ToJson(*m.poll);
  if (!m.sticker_id.empty()) out["sticker_id"] = m.sticker_id;
  if (!m.gift_id.empty()) out["gift_id"] = m.gift_id;
  if (!m.thread_id.empty()) out["thread_id"] = m.thread_id;
  if (m.also_in_channel) out["also_in_channel"] = true;
  if (!m.reply_to.empty()) out["reply_to"] = m.reply_to;
  if (m.reply_mention) out["reply_mention"] = true;
  if (!m.title.empty()) out["title"] = m.title;
  if (!m.tag_ids.empty()) out["tag_ids"] = m.tag_ids;
  if (!m.nonce.empty()) out["nonce"] = m.nonce;
  return out;
}

std::map<std::string, std::string> Fields(const OutMessage& m) {
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  std::map<std::string, std::string> out{{"content", m.content}};
  // Unlike in ToJson, the flag goes with its id even when false, and without the id it is dropped
  // even when true.
  if (!m.thread_id.empty()) {
    out["thread_id"] = m.thread_id;
    out["also_in_channel"] = flag(m.also_in_channel);
  }
  if (!m.reply_to.empty()) {
    out["reply_to"] = m.reply_to;
    out["reply_mention"] = flag(m.reply_mention);
  }
  if (!m.title.empty()) out["title"] = m.title;
  if (!m.tag_ids.empty()) {
    std::string joined;
    // Tags "12" and "34" become "12,34".
    for (const std::string& t : m.tag_ids) joined += (joined.empty() ? "" : ",") + t;
    out["tag_ids"] = joined;
  }
  return out;
}

Result<GifPick> PageType<GifPick>::Read(const Json& v) {
  GifPick g;
  if (v.is_null()) return g;
  if (!v.is_object()) return MustBe("a GifPick object");
  // The braced list runs all six reads, left to right, before the loop looks at one; with several
  // bad keys, the first in this order is named.
  for (Status s : {Field(v, "url", g.url), Field(v, "mp4", g.mp4), Field(v, "webp", g.webp),
                   Field(v, "width", g.width), Field(v, "height", g.height), Field(v, "title", g.title)}) {
    if (!s.ok()) return Within("a GifPick", s.error());
  }
  return g;
}

Result<OutPoll> PageType<OutPoll>::Read(const Json& v) {
  OutPoll p;
  if (v.is_null()) return p;
  if (!v.is_object()) return MustBe("an OutPoll object");
  for (Status s : {Field(v, "options", p.options), Field(v, "multi", p.multi)}) {
    if (!s.ok()) return Within("an OutPoll", s.error());
  }
  return p;
}

Result<OutMessage> PageType<OutMessage>::Read(const Json& v) {
  OutMessage m;
  // Null is refused here, while a null GIF or poll read directly gives an empty record.
  if (!v.is_object()) return MustBe("an OutMessage object");
  for (Status s : {Field(v, "content", m.content), Optional(v, "gif", m.gif), Optional(v, "poll", m.poll),
                   Field(v, "sticker_id", m.sticker_id), Field(v, "gift_id", m.gift_id),
                   Field(v, "thread_id", m.thread_id), Field(v, "also_in_channel", m.also_in_channel),
                   Field(v, "reply_to", m.reply_to), Field(v, "reply_mention", m.reply_mention),
                   Field(v, "title", m.title), Field(v, "tag_ids", m.tag_ids), Field(v, "nonce", m.nonce)}) {
    if (!s.ok()) return Within("an OutMessage", s.error());
  }
  return m;
}

}  // namespace orvy::shell::ops
