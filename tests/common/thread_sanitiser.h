// Whether this build runs under the thread sanitiser: its shadow memory counts in the
// resident size, and its instrumented code runs several times slower.
#pragma once

namespace orvy::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitiser = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitiser = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitiser = false;
#endif

}  // namespace orvy::testing
