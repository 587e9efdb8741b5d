// What the page sends as arguments, read as each type an operation takes. Nothing may crash;
// an OutMessage read back from its own JSON must give the same JSON, with "content" first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/ops/args.h"
#include "shell/ops/out_message.h"

using namespace orvy::shell::ops;

namespace {

template <class T>
void ReadEach(const Json& v) {
  (void)PageType<T>::Read(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json doc = Json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (doc.is_discarded()) return 0;
  const Json args = doc.is_array() ? doc : Json::array({doc});
  for (size_t n = 0; n < 4; ++n) (void)WantArgs("Op", args, n);
  for (size_t i = 0; i < args.size(); ++i) {
    const Json& v = args[i];
    ReadEach<std::string>(v);
    ReadEach<int64_t>(v);
    ReadEach<bool>(v);
    ReadEach<std::vector<std::string>>(v);
    ReadEach<std::vector<int64_t>>(v);
    ReadEach<Object>(v);
    ReadEach<GifPick>(v);
    ReadEach<OutPoll>(v);
    auto m = PageType<OutMessage>::Read(v);
    if (!m.ok()) {
      (void)ArgError("Op", i, "message", m.error());
      continue;
    }
    Json once = ToJson(*m);
    if (once.empty() || once.begin().key() != "content") std::abort();
    auto again = PageType<OutMessage>::Read(once);
    if (!again.ok() || ToJson(*again) != once) std::abort();
  }
  return 0;
}
