#include "releases/release.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/json_bound.h"
#include "common/text.h"

namespace orvy::releases {

namespace {

using Json = nlohmann::json;

// A string or 64-bit integer field when present; a key of another type is an error.
template <class T>
void Field(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = it->template get<T>();
}

Asset AssetOf(const Json& j) {
  if (!j.is_object()) throw Json::type_error::create(302, "an asset isn't an object", &j);
  Asset a;
  Field(j, "platform", a.platform);
  Field(j, "kind", a.kind);
  Field(j, "arch", a.arch);
  Field(j, "url", a.url);
  if (auto it = j.find("size_bytes"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw Json::type_error::create(302, "size_bytes isn't an integer", &j);
    a.size_bytes = it->get<int64_t>();
  }
  Field(j, "sha256", a.sha256);
  Field(j, "signature", a.signature);
  return a;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Asset& a) {
  j = nlohmann::ordered_json{{"platform", a.platform}, {"kind", a.kind}};
  if (!a.arch.empty()) j["arch"] = a.arch;
  j["url"] = a.url;
  j["size_bytes"] = a.size_bytes;
  j["sha256"] = a.sha256;
  if (!a.signature.empty()) j["signature"] = a.signature;
}

void to_json(nlohmann::ordered_json& j, const Release& r) {
  j = nlohmann::ordered_json{{"version", r.version}, {"notes", r.notes}, {"assets", r.assets}};
}

Result<std::vector<Release>> ParseFeed(std::string_view text) {
  try {
    Json feed = ParseJsonBounded<Json>(text);
    if (feed.is_discarded()) return Error("release feed: not JSON");
    if (!feed.is_array()) return Error("release feed: the feed isn't a JSON array");
    std::vector<Release> out;
    for (const Json& j : feed) {
      if (!j.is_object()) return Error("release feed: a release isn't an object");
      Release r;
      Field(j, "version", r.version);
      Field(j, "notes", r.notes);
      if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return Error("release feed: assets isn't an array");
        for (const Json& a : *it) r.assets.push_back(AssetOf(a));
      }
      out.push_back(std::move(r));
    }
    return out;
  } catch (const Json::exception& e) {
    return Error(std::string("release feed: ") + e.what());
  }
}

std::optional<Asset> FindAsset(const Release& release, std::string_view platform, std::string_view kind) {
  for (const Asset& a : release.assets) {
    if (a.platform == platform && a.kind == kind) return a;
  }
  return std::nullopt;
}

std::optional<Asset> AssetFor(const Release& release, std::string_view platform, std::string_view kind,
                              std::string_view arch) {
  for (const Asset& a : release.assets) {
    if (a.platform == platform && a.kind == kind && a.arch == arch) return a;
  }
  return std::nullopt;
}

Result<std::string> Checksum(const Asset& asset) {
  if (asset.sha256.empty()) return Error("the release feed gives this build no sha256");
  if (asset.sha256.size() != 64) return Error("the release feed's sha256 for this build isn't valid");
  std::string sum(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(asset.sha256[2 * i]));
    int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(asset.sha256[2 * i + 1]));
    if (hi < 0 || lo < 0) return Error("the release feed's sha256 for this build isn't valid");
    sum[i] = static_cast<char>(hi * 16 + lo);
  }
  if (asset.size_bytes <= 0) return Error("the release feed gives this build no size");
  return sum;
}

Status Verify(const Asset& asset, const Reader& reader) {
  auto want = Checksum(asset);
  if (!want) return want.error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start");
  // One byte past the feed's size is enough to tell a larger download.
  const int64_t limit = asset.size_bytes + 1;
  int64_t read = 0;
  char buf[64 * 1024];
  while (read < limit) {
    size_t room = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - read));
    auto n = reader(std::span<char>(buf, room));
    if (!n) return n.error();
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, *n);
    read += static_cast<int64_t>(*n);
  }
  if (read > asset.size_bytes) {
    return Error(Sprintf("the download is larger than the %lld bytes the release feed gives",
                         static_cast<long long>(asset.size_bytes)));
  }
  if (read < asset.size_bytes) {
    return Error(Sprintf("the download is %lld bytes, not the %lld the release feed gives",
                         static_cast<long long>(read), static_cast<long long>(asset.size_bytes)));
  }
  unsigned char got[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), got, &len);
  if (std::string_view(reinterpret_cast<const char*>(got), len) != *want) {
    return Error("the download's sha256 isn't the one the release feed gives");
  }
  return Ok();
}

Status VerifyFile(const Asset& asset, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(Sprintf("open %s: %s", path.c_str(), std::strerror(errno)));
  Status st = Verify(asset, [&](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Error(Sprintf("read %s: %s", path.c_str(), std::strerror(errno)));
    }
  });
  ::close(fd);
  return st;
}

}  // namespace orvy::releases
