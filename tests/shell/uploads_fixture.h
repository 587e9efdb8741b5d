// A registry of staged uploads in a fresh folder, on an injected clock, with the chunk route
// called in-process and every progress report kept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/temp_dir.h"
#include "platform/http.h"
#include "shell/uploads/uploads.h"

namespace orvy::shell::testing {

struct ProgressEvent {
  std::string id, phase;
  int64_t done, total;
};

// A body that says how much of it was read.
class CountedBody final : public platform::ByteSource {
 public:
  explicit CountedBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    size_t n = std::min(size, data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  size_t read() const { return at_; }

 private:
  std::string data_;
  size_t at_ = 0;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

// Bytes from a 32-bit xorshift of the seed; the GUI test's page makes the same.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UploadsFixture : public ::testing::Test {
 protected:
  explicit UploadsFixture(Uploads::Hooks hooks = {}) { Make(std::move(hooks)); }

  void Make(Uploads::Hooks hooks) {
    if (!hooks.now_ns) hooks.now_ns = [this] { return now.load(); };
    uploads_ = std::make_unique<Uploads>(
        (tmp_.path() / "uploads").string(),
        [this](const std::string& id, const std::string& phase, int64_t done, int64_t total) {
          std::lock_guard lock(mu_);
          events_.push_back({id, phase, done, total});
        },
        std::move(hooks));
  }

  Uploads& uploads() { return *uploads_; }
  std::filesystem::path folder(const std::string& id) const { return tmp_.path() / "uploads" / id; }

  // POST (or another method) to the chunk route; the body is left in `body` to look at.
  Answer Chunk(const std::string& path, const std::string& query, std::string data, const char* method = "POST",
               size_t* read = nullptr) {
    platform::HttpRequest req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.raw_query = query;
    auto body = std::make_shared<CountedBody>(std::move(data));
    req.body = body;
    Answer a;
    platform::Responder r([&a](platform::HttpResponse resp) {
      a.status = resp.status;
      a.body = resp.body;
      a.type = resp.headers.Get("Content-Type");
    });
    uploads_->ServeHTTP(req, r);
    if (read != nullptr) *read = body->read();
    return a;
  }
  Answer Put(const std::string& id, const std::string& part, int64_t offset, std::string data) {
    return Chunk("/orvy/upload/" + id + "/" + part, "offset=" + std::to_string(offset), std::move(data));
  }
  // The whole of a file in chunks of 524,288 bytes, as the page sends it.
  void Stage(const std::string& id, const std::string& part, const std::string& data) {
    size_t at = 0;
    do {
      Answer a = Put(id, part, static_cast<int64_t>(at), data.substr(at, 524288));
      ASSERT_EQ(a.status, 200) << a.body;
      at = static_cast<size_t>(std::stoll(a.body.substr(8)));
    } while (at < data.size());
  }

  std::vector<ProgressEvent> events(const std::string& phase) {
    std::lock_guard lock(mu_);
    std::vector<ProgressEvent> out;
    for (const auto& e : events_) {
      if (e.phase == phase) out.push_back(e);
    }
    return out;
  }

  std::atomic<int64_t> now{1'000'000'000};
  orvy::testing::TempDir tmp_;
  std::unique_ptr<Uploads> uploads_;
  std::mutex mu_;
  std::vector<ProgressEvent> events_;
};

}  // namespace orvy::shell::testing
