// Whether this program was built with a sanitizer (AddressSanitizer or
// ThreadSanitizer): some tests cannot run there (a module built with a
// sanitizer cannot load into a program built without it; the sanitizer
// needs descriptors of its own).
#pragma once

namespace vexo::test {

// gcc says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizers = true;
#else
inline constexpr bool kUnderSanitizers = false;
#endif
#else
inline constexpr bool kUnderSanitizers = false;
#endif

}  // namespace vexo::test
