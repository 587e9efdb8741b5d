// Everything that names the platform this build runs on, in one place.
#pragma once

#include <string_view>

namespace orvy::platform_info {

// The device name sent to the service with every sign-in.
inline constexpr std::string_view kDeviceName = "Orvy for Linux";
// "platform" / "os" in analytics events and counters.
inline constexpr std::string_view kPlatform = "linux";
// The operating system's name in the diagnostics bundle.
inline constexpr std::string_view kOsName = "Linux";
// The release feed's asset platform for this build.
inline constexpr std::string_view kReleasePlatform = "linux";

// The processor as analytics names it: "arm64", "x86_64", "x86", "arm", "wasm" or "other".
constexpr std::string_view Arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__wasm__)
  return "wasm";
#else
  return "other";
#endif
}

}  // namespace orvy::platform_info
