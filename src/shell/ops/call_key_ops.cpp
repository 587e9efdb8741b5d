// The end-to-end keys of calls: the frame keys the page hands to the engine, the service's
// call-key routes passed through, and the sealed previews of shares (the own share's key,
// other users' sealed pictures).
#include <charconv>
#include <limits>

#include "common/base64.h"
#include "common/text.h"
#include "core/core.h"
#include "core/escape.h"
#include "shell/ops/binder.h"
#include "shell/desktop/services.h"
#include "shell/ops/share_previews.h"

namespace orvy::shell::ops {

namespace {

// An unsigned decimal number of at most 32 bits, digits only.
std::optional<uint32_t> LeafNumber(std::string_view name) {
  uint32_t leaf = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), leaf);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return leaf;
}

// The page's frame keys checked and decoded, each check in its order; nothing reaches the
// engine unless all pass.
Result<std::map<uint32_t, media::FrameKey>> FrameKeys(int64_t epoch, int64_t leaf, const Json& keys) {
  // A leaf past 32 bits would be cut to another leaf's number.
  if (epoch < 0 || leaf < 0 || leaf > std::numeric_limits<uint32_t>::max()) {
    return Error("call keys: a bad epoch or leaf");
  }
  std::map<uint32_t, media::FrameKey> out;
  for (const auto& [name, value] : keys.items()) {
    std::optional<uint32_t> number = LeafNumber(name);
    if (!number) return Error("call keys: leaf " + Quote(name));
    Error bad("call keys: the key of leaf " + std::to_string(*number));
    if (!value.is_string()) return bad;
    Result<std::string> key = Base64URLDecode(value.get<std::string>());
    media::FrameKey& into = out[*number];
    if (!key.ok() || key->size() != into.size()) return bad;
    std::copy(key->begin(), key->end(), into.begin());
  }
  return out;
}

}  // namespace

void AddCallKeyOperations(Registry& r) {
  r.Add(Bind("VoiceFrameKeys", {"channel", "epoch", "leaf", "keys"},
             "checks the keys (leaf number as decimal text to 16 bytes as unpadded base64url), then hands them to "
             "the engine for the current call",
             "boolean: taken for the current call",
             [](const Context& c, std::string channel, int64_t epoch, int64_t leaf, Object keys) -> Result<bool> {
               auto decoded = FrameKeys(epoch, leaf, keys.value);
               if (!decoded.ok()) return decoded.error();
               return c.engine->VoiceFrameKeys(channel, static_cast<uint64_t>(epoch), static_cast<uint32_t>(leaf),
                                               *decoded);
             }));
  r.Add(Bind("VoiceForgetFrameKeys", {"channel"}, "forgets the current call's frame keys", "none",
             [](const Context& c, std::string channel) { c.engine->ForgetFrameKeys(channel); }));
  r.Add(Bind("VoiceKeys", {"method", "route", "body"}, "the service's call-key routes, passed through",
             "text: {\"status\", \"body\"}",
             [](const Context& c, std::string method, std::string route, std::string body) {
               return c.core->VoiceKeys(method, route, body);
             }));
  r.Add(Bind("VoicePreviewKey", {}, "the own share's preview id and key", "{\"share\", \"key\"}, or null",
             [](const Context& c) { return c.previews->Current().value_or(Json()); }));
  r.Add(Bind("StreamPreview", {"user"}, "GET /api/v1/voice/{user}/preview",
             "the sealed preview as unpadded base64url, \"\" when there is none",
             [](const Context& c, std::string user) -> Result<std::string> {
               // An empty segment would fold into another route.
               if (user.empty()) return ArgError("StreamPreview", 0, "user", Error("must not be empty"));
               auto bytes = c.core->Fetch("/api/v1/voice/" + core::EscapePathSegment(user) + "/preview");
               if (!bytes.ok()) return bytes.error();
               return *bytes ? Base64URLEncode(**bytes) : std::string();
             }));
}

}  // namespace orvy::shell::ops
