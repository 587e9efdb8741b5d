// The release feed as any host could send it: decoding never crashes, what decodes writes
// back as the same records, and no entry's signature passes under a key nobody holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base64.h"
#include "releases/signature.h"

using namespace orvy::releases;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static const PublicKey key = *ParsePublicKey("pfLejWW3R5Hd1y/YVJrYC0NUpjKZAjyddqjwi5VBlog=");
  auto feed = ParseFeed(text);
  if (!feed.ok()) return 0;
  nlohmann::ordered_json again = *feed;
  auto back = ParseFeed(again.dump());
  if (!back.ok() || *back != *feed) std::abort();
  for (const Release& r : *feed) {
    for (const Asset& a : r.assets) {
      if (VerifySignature(a, r.version, key).ok()) std::abort();
      auto sum = Checksum(a);
      if (sum.ok() && (sum->size() != 32 || a.size_bytes <= 0)) std::abort();
      std::string m = SignedMessage(a, r.version);
      if (!m.starts_with("orvy release\nversion ") || m.back() != '\n') std::abort();
    }
  }
  return 0;
}
