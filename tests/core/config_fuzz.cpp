// Any config.json either fails to decode or survives load, save and decode again with
// the same sessions (tokens aside, which the file no longer carries).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config_file.h"
#include "core/sessions.h"

using namespace orvy::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config.ok()) return 0;
  SessionState state;
  LoadSessions(state, *config, BuildEnvironments());
  SavedConfig saved = SessionsToSave(state);
  auto again = DecodeConfig(EncodeConfig(saved));
  if (!again.ok()) std::abort();
  for (auto* s : {&saved.production}) s->token.clear();
  for (auto& [name, s] : saved.tests) s.token.clear();
  if (!(*again == saved)) std::abort();
  return 0;
}
