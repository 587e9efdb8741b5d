/*
 * Decides whether a download's feed entry and an unpacked bundle come from the release key.
 * VerifyApp works from the outside in: it reads the manifest and its signature, checks the
 * signature, compares the tree with the manifest, and then has AppInfo take identifier and version
 * from bundle.json. No state is kept between calls, and the first failure is returned as the
 * error.
 */
#include "signer/signer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "signer/manifest.h"

namespace orvy::signer {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(Sprintf("open %s: %s", path.c_str(), std::strerror(errno)));
  std::ostringstream out;
  // An empty file sets failbit on `out` alone, so it comes back as an empty string and not as an
  // error.
  out << in.rdbuf();
  if (in.bad()) return Error(Sprintf("read %s: %s", path.c_str(), std::strerror(errno)));
  return out.str();
}

bool IdentifierText(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Gives failures of the feed entry and of the bundle's signature or tree the same "signature: "
// prefix.
Error Signature(const Error& cause) { return Wrap("signature", cause); }

}  // namespace

Result<BundleInfo> AppInfo(const std::string& bundle) {
  const std::string path = bundle + "/bundle.json";
  auto text = ReadFile(path);
  if (!text) return Wrap("identifier", text.error());
  // With exceptions off, text that isn't JSON gives a discarded value, which fails is_object()
  // below.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  BundleInfo info;
  for (auto [key, out] : {std::pair{"identifier", &info.identifier}, std::pair{"version", &info.version}}) {
    // The order matters: j[key] throws on a value that is neither object nor null, and would
    // insert a null for a missing key.
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) {
      return Error(Sprintf("%s: %s holds no %s text", key, path.c_str(), key));
    }
    *out = j[key].get<std::string>();
  }
  return info;
}

Status Verify(const releases::Asset& asset, std::string_view version, const releases::PublicKey& key) {
  if (Status st = releases::VerifySignature(asset, version, key); !st) return Signature(st.error());
  return Ok();
}

Status VerifyApp(const std::string& bundle, std::string_view identifier, std::string_view version,
                 const releases::PublicKey& key) {
  if (!IdentifierText(identifier)) return Error(Sprintf("%s isn't a bundle identifier", Quote(identifier).c_str()));
  auto manifest = ReadFile(bundle + "/" + std::string(kManifest));
  if (!manifest) return Signature(manifest.error());
  auto sig_text = ReadFile(bundle + "/" + std::string(kManifestSig));
  if (!sig_text) return Signature(sig_text.error());
  std::string_view trimmed = TrimSpace(*sig_text);
  auto sig = Base64Decode(trimmed);
  // Decoding skips line breaks, so encoding again and comparing leaves one accepted spelling: 64
  // bytes are 88 characters, padding included.
  if (!sig || sig->size() != 64 || Base64Encode(*sig) != trimmed) {
    return Signature(Error("manifest.sig isn't an Ed25519 signature"));
  }
  // Comes before the manifest is parsed. CheckTree then gets these same bytes, not a second read
  // of the file.
  if (!releases::VerifyBytes(key, *manifest, *sig)) {
    return Signature(Error("the bundle isn't signed by Orvy's release key"));
  }
  if (Status st = CheckTree(bundle, *manifest); !st) return Signature(st.error());
  // After CheckTree, so the two values come from a file the signed manifest covers.
  auto info = AppInfo(bundle);
  if (!info) return info.error();
  if (info->identifier != identifier) {
    return Error(Sprintf("the app is %s, not %s", Quote(info->identifier).c_str(), Quote(identifier).c_str()));
  }
  // Compared as text: "1.2" and "1.2.0" are different versions here.
  if (info->version != version) {
    return Error(Sprintf("the app is version %s, not %s", info->version.c_str(), std::string(version).c_str()));
  }
  return Ok();
}

}  // namespace orvy::signer
