/*
 * Opens the FFmpeg libraries in dependency order, then looks up each function of
 * ORVY_LIBAV_FUNCTIONS in the library it is listed under and stores its address in one Libav
 * table. The first failure ends the load with an error, and LoadLibav keeps the outcome, good or
 * bad, for later callers.
 */
#include "internal/videoconv/libav_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace orvy::videoconv {

namespace {

// The separate macro lets the version macro expand to its number before # turns it into text.
#define ORVY_LIBAV_STR(x) #x
#define ORVY_LIBAV_SONAME(lib, major) "lib" #lib ".so." ORVY_LIBAV_STR(major)

// In the order they depend on each other; each is kept for the rest of the run.
struct Library {
  const char* soname;
  void* handle = nullptr;
};
Library libraries[] = {
    {ORVY_LIBAV_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR)},
    {ORVY_LIBAV_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR)},
    {ORVY_LIBAV_SONAME(swscale, LIBSWSCALE_VERSION_MAJOR)},
    {ORVY_LIBAV_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR)},
    {ORVY_LIBAV_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR)},
};

void* HandleOf(const char* lib) {
  // The ending ".so." makes the whole library name match, whatever the major version.
  const std::string prefix = std::string("lib") + lib + ".so.";
  for (const Library& l : libraries) {
    if (std::string(l.soname).rfind(prefix, 0) == 0) return l.handle;
  }
  return nullptr;
}

Result<const Libav*> Load() {
  for (Library& l : libraries) {
    // Local: their symbols serve only the look-ups below, never the program's own.
    l.handle = dlopen(l.soname, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* why = dlerror();
      return Error(std::string("cannot load ") + l.soname + ": " + (why != nullptr ? why : "not found"));
    }
  }
  // Static, because callers keep using the returned pointer after Load ends.
  static Libav api;
#define ORVY_LIBAV_RESOLVE(lib, name)                                                                   \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(HandleOf(#lib), #name));                         \
  if (api.name == nullptr) {                                                                            \
    return Error(std::string("lib" #lib " has no ") + #name);                                           \
  }
  ORVY_LIBAV_FUNCTIONS(ORVY_LIBAV_RESOLVE)
#undef ORVY_LIBAV_RESOLVE
  return &api;
}

}  // namespace

Result<const Libav*> LoadLibav() {
  // The language runs this initialisation once, even with several threads, so a failed load isn't
  // tried again.
  static const Result<const Libav*> result = Load();
  return result;
}

}  // namespace orvy::videoconv
