// Share previews: the still pictures of the own running share, sealed end to end before
// they go to the service. Each share gets a random preview id and AES-256 key with its first
// picture; the page hands both to the others, who fetch the sealed pictures and open them.
//
// A sealed picture ("QSP1" blob), all parts back to back:
//   "QSP1" | the share's 16-byte id | a fresh 12-byte nonce |
//   AES-256-GCM(key, nonce, picture, aad) with its 16-byte tag at the end
// where aad is "orvy-preview-v1\n" followed by the id as unpadded base64url (22 characters),
// so that a blob moved under another id does not open.
//
// Threads: the engine's picture task seals and the page asks for the key at the same time;
// mu_ guards the id, the key and whether they exist, and is held only for the short steps
// of sealing, never during a request.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace orvy::core {
class Core;
}

namespace orvy::shell {

inline constexpr std::string_view kPreviewMagic = "QSP1";
inline constexpr std::string_view kPreviewLabel = "orvy-preview-v1\n";
inline constexpr size_t kPreviewIdSize = 16;
inline constexpr size_t kPreviewKeySize = 32;
inline constexpr size_t kPreviewNonceSize = 12;
inline constexpr size_t kPreviewTagSize = 16;
inline constexpr size_t kPreviewHeadSize = kPreviewMagic.size() + kPreviewIdSize + kPreviewNonceSize;

// One picture sealed under the key with that id and nonce; the cipher's failure otherwise.
Result<std::string> SealPicture(std::span<const uint8_t> picture, std::span<const uint8_t, kPreviewKeySize> key,
                                std::span<const uint8_t, kPreviewIdSize> id,
                                std::span<const uint8_t, kPreviewNonceSize> nonce);

class SharePreviews {
 public:
  SharePreviews() = default;
  ~SharePreviews();
  SharePreviews(const SharePreviews&) = delete;
  SharePreviews& operator=(const SharePreviews&) = delete;

  // Seals one picture of the running share, making its id and key first when there are
  // none. A failure of the random source leaves everything as it was.
  Result<std::string> Seal(std::span<const uint8_t> picture);
  // The share ended: the key is wiped and the next picture starts a new id and key.
  void End();
  // {"share": id, "key": key}, both unpadded base64url, while a key exists.
  std::optional<nlohmann::ordered_json> Current();

 private:
  std::mutex mu_;  // guards on_, share_, key_; a leaf
  bool on_ = false;
  std::array<uint8_t, kPreviewIdSize> share_{};
  std::array<uint8_t, kPreviewKeySize> key_{};
};

// The engine's share-picture sink: a picture is sealed and PUT raw to
// "/api/v1/voice/preview"; none (the share's end) ends the key and DELETEs the preview.
// Failures are only logged ("share: preview: ..."); the share goes on.
void PublishSharePreview(SharePreviews& previews, core::Core& core,
                         const std::optional<std::vector<uint8_t>>& picture);

}  // namespace orvy::shell
