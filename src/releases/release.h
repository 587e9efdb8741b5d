// The release feed's records and the checks of one build against them: the feed is a JSON
// array of releases, newest first, each with its downloadable builds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace orvy::releases {

struct Asset {
  std::string platform{};   // "platform"
  std::string kind{};       // "kind": the package kind
  std::string arch{};       // "arch", left out when empty
  std::string url{};        // "url"
  int64_t size_bytes = 0; // "size_bytes": the exact size of the download
  std::string sha256{};     // "sha256": 64 hexadecimal digits
  std::string signature{};  // "signature", left out when empty: base64 of 64 Ed25519 bytes

  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string version{};  // dotted numbers, an optional leading "v"
  std::string notes{};
  std::vector<Asset> assets{};

  bool operator==(const Release&) const = default;
};

// Unknown keys are ignored; a key of the wrong type is an error.
void to_json(nlohmann::ordered_json& j, const Asset& a);
void to_json(nlohmann::ordered_json& j, const Release& r);
Result<std::vector<Release>> ParseFeed(std::string_view json);

// The first build of that platform and kind; AssetFor also wants the architecture.
std::optional<Asset> FindAsset(const Release& release, std::string_view platform, std::string_view kind);
std::optional<Asset> AssetFor(const Release& release, std::string_view platform, std::string_view kind,
                              std::string_view arch);

// The 32 bytes of the feed's SHA-256, once the size and digest are usable.
Result<std::string> Checksum(const Asset& asset);

// Fills the buffer; returns the count put in (0 at the end) or an error.
using Reader = std::function<Result<size_t>(std::span<char>)>;
// Checks a download against the feed's size and digest, reading at most size + 1 bytes.
Status Verify(const Asset& asset, const Reader& reader);
Status VerifyFile(const Asset& asset, const std::string& path);

}  // namespace orvy::releases
