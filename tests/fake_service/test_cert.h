// Certificates made at test start, so no key ever sits in the tree.
#pragma once

#include <string>

namespace orvy::fake {

struct TestCertificate {
  std::string cert_pem;  // self-signed, also the one to trust
  std::string key_pem;
};

// A certificate for one host: an IP address gets an IP entry, any other name a DNS
// entry. Valid from an hour ago for a day; ECDSA P-256, SHA-256.
TestCertificate MakeTestCertificate(const std::string& host);

}  // namespace orvy::fake
