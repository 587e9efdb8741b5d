// Ed25519 as the updater uses it: the release key signs each build's feed entry and each
// bundle's manifest. The program holds only public keys; a private key exists in the
// maker's signing tools and in tests.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "releases/release.h"

namespace orvy::releases {

struct PublicKey {
  std::string raw;  // 32 bytes
};

struct PrivateKey {
  std::string seed;  // 32 bytes
};

// Standard base64 of exactly 32 bytes, else "releases: the feed key isn't an Ed25519 public key".
Result<PublicKey> ParsePublicKey(std::string_view base64);
// A new key pair from the system's random source.
Result<PrivateKey> GenerateKey();
Result<PublicKey> PublicOf(const PrivateKey& key);

// The 64-byte signature of the bytes.
Result<std::string> SignBytes(const PrivateKey& key, std::string_view message);
// Whether the 64-byte signature is the key's over the bytes.
bool VerifyBytes(const PublicKey& key, std::string_view message, std::string_view signature);

// What a build's "signature" covers: seven lines, each ended by a line feed.
std::string SignedMessage(const Asset& asset, std::string_view version);
// Standard base64 of the signature of SignedMessage.
Result<std::string> Sign(const Asset& asset, std::string_view version, const PrivateKey& key);
Status VerifySignature(const Asset& asset, std::string_view version, const PublicKey& key);

}  // namespace orvy::releases
