// The bundles tests/signer/sign_bundle.py builds, signs and tars for 0.9.7, with their feed
// entries: made once for the whole test binary and removed when it ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/platform_info.h"
#include "fake_service/fake_service.h"
#include "fake_service/run_tool.h"
#include "releases/release.h"
#include "releases/signature.h"

namespace orvy::shell::testing {

// A file that cannot be opened reads as an empty string, because the iterator over a failed stream
// equals the end iterator at once. Made relies on this: a missing cases.json becomes text that
// does not parse, and the parse check reports it.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Bundles {
  std::string dir;
  nlohmann::json cases;
  releases::PublicKey key;

  // The release 0.9.7 with the case's build, downloaded from `base` + "/dl/<file>".
  releases::Release ReleaseOf(const std::string& name, const std::string& base) const {
    // The lookup is const and adds no keys, so the name must be one that cases.json holds.
    const nlohmann::json& j = cases["cases"][name]["asset"];
    releases::Asset a;
    a.platform = j["platform"];
    a.kind = j["kind"];
    a.arch = j["arch"];
    a.size_bytes = j["size_bytes"];
    a.sha256 = j["sha256"];
    // A case may come without a signature; it then gets an empty one, while the fields above must
    // be present.
    a.signature = j.value("signature", "");
    a.url = base + "/dl/" + cases["cases"][name]["file"].get<std::string>();
    return {"0.9.7", "", {a}};
  }

  // Serves the cases' files at /dl/<file>.
  void Serve(fake::FakeService& svc) const {
    // The handler keeps its own copy of the folder name, so the route does not depend on this
    // object's lifetime.
    svc.Route("GET", "/dl/*", [dir = dir](const fake::Request& r) {
      fake::Response resp;
      // "/dl/" is four characters, so "/dl/a.tar" leaves "a.tar".
      std::string name = r.path().substr(4);
      if (name.find('/') != std::string::npos || !std::filesystem::exists(dir + "/" + name)) {
        resp.status = 404;
        return resp;
      }
      resp.body = ReadAll(dir + "/" + name);
      return resp;
    });
  }
};

inline const Bundles& Made() {
  namespace fs = std::filesystem;
  static const Bundles made = [] {
    Bundles b;
    std::string pattern = fs::temp_directory_path().string() + "/orvy-bundles-XXXXXX";
    // mkdtemp replaces the six X's in place, so the pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    b.dir = pattern;
    std::string out = fake::RunTool(std::string("/usr/bin/python3 ") + ORVY_SOURCE_DIR +
                                    "/tests/signer/sign_bundle.py " + b.dir + " 0.9.7 " +
                                    std::string(platform_info::Arch()));
    // Parsing without exceptions yields a discarded value on failure, which leaves the chance to
    // print what the tool said before aborting.
    b.cases = nlohmann::json::parse(ReadAll(b.dir + "/cases.json"), nullptr, false);
    if (b.cases.is_discarded()) {
      std::fprintf(stderr, "sign_bundle.py: %s\n", out.c_str());
      std::abort();
    }
    b.key = *releases::ParsePublicKey(b.cases["public_key"].get<std::string>());
    return b;
  }();
  // Registered after the bundles are built, so at exit the handler runs before their destructor
  // and can still read the folder name.
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(made.dir, ec);
  });
  (void)cleanup;
  return made;
}

}  // namespace orvy::shell::testing
